// "Where would this event go?": an event of the catalog, an optional
// severity and fields, and Rules/preview's answer as a list: each matching
// rule, its groups and addresses, and when it would go, with times in the
// page's locale.

import {callApi} from './api.js';
import {formatMoment} from './format.js';
import {t} from './i18n.js';
import {book, guarded, kRulesApi, kSeverities, reasonOf} from './rule_book.js';
import {withAddresses} from './rule_words.js';
import {showDeviceZone} from './zone_note.js';

const $ = (id) => document.getElementById(id);

// When a match would go, in words.
export function whenWords(match) {
  const at = typeof match.at === 'number' ? formatMoment(match.at) : null;
  switch (match.when) {
    case 'now':
      return t('preview.when.now');
    case 'digest':
      return at ? t('preview.when.digest.at', {at}) : t('preview.when.digest');
    case 'quiet':
      return at ? t('preview.when.quiet.at', {at}) : t('preview.when.quiet');
    case 'muted':
      return at ? t('preview.when.muted.at', {at}) : t('preview.when.muted');
    case 'suppressed':
      return t('preview.when.suppressed');
    default:
      return String(match.when ?? '');
  }
}

// "Rule ops → group ops (a@example.com, b@example.com) → now".
export function describeMatch(match) {
  const to = [
    ...(match.groups || []).map((name) => t('rules.test.group', {name})),
    ...(match.targets || []).map((name) => t('rules.test.target', {name})),
  ];
  return t('preview.match', {
    rule: match.rule,
    to: withAddresses(
        to.length ? to.join(t('list.separator')) : t('rules.words.nobody'),
        match.addresses || []),
    when: whenWords(match),
  });
}

// NAME=value lines as an object; null and the faulty line when one is not.
export function parseFields(text) {
  const fields = {};
  for (const line of text.split('\n')) {
    if (line.trim() === '') continue;
    const at = line.indexOf('=');
    if (at < 1) return {fields: null, faulty: line.trim()};
    fields[line.slice(0, at).trim()] = line.slice(at + 1);
  }
  return {fields, faulty: null};
}

export function renderPreviewChoices() {
  const event = $('preview-event');
  const chosen = event.value;
  event.replaceChildren(...book.events.map(
      (e) => new Option(`${e.name} (${e.severity})`, e.name)));
  if (book.events.some((e) => e.name === chosen)) event.value = chosen;
  const severity = $('preview-severity');
  if (severity.options.length === 1) {
    severity.append(...kSeverities.map((s) => new Option(s, s)));
  }
}

async function preview() {
  const status = $('preview-status');
  const list = $('preview-list');
  const fieldsInput = $('preview-fields');
  const {fields, faulty} = parseFields(fieldsInput.value);
  $('preview-fields-error').textContent =
      faulty === null ? '' : t('preview.fields.error', {line: faulty});
  if (faulty !== null) {
    fieldsInput.setAttribute('aria-invalid', 'true');
    fieldsInput.focus();
    return;
  }
  fieldsInput.removeAttribute('aria-invalid');
  const params = {event: $('preview-event').value};
  if ($('preview-severity').value)
    params.severity = $('preview-severity').value;
  if (Object.keys(fields).length) params.fields = fields;
  status.textContent = t('preview.asking');
  const answer = await callApi(kRulesApi, 'preview', params);
  if (!answer.ok) {
    status.textContent = t('preview.no-answer') + reasonOf(answer);
    list.replaceChildren();
    return;
  }
  if (answer.data.time_zone) showDeviceZone(answer.data.time_zone);
  const matches = Array.isArray(answer.data.matches) ? answer.data.matches : [];
  status.textContent = t(
      matches.length ? 'preview.heading' : 'preview.unmatched',
      {event: params.event});
  list.replaceChildren(...matches.map((match) => {
    const item = document.createElement('li');
    item.textContent = describeMatch(match);
    return item;
  }));
}

export function startPreview() {
  $('preview-form').addEventListener('submit', (event) => {
    event.preventDefault();
    guarded(preview)();
  });
}
