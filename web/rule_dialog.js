// The dialog that adds or edits a rule: every member of a rule, checked
// here where the page can tell, stored with Rules/set, and what the device
// refuses shown at its control (a template error at its position).
//
// A modal <dialog>: the rest of the page is inert while it is open, so the
// focus stays inside; Escape and Cancel close it without storing.

import {make} from './dom.js';
import {durationSeconds, isDuration, showDuration, startDurations} from './duration_field.js';
import {t} from './i18n.js';
import {book, completeRule, guarded, kSeverities, kStale, reasonOf, ruleByName, storeRule} from './rule_book.js';
import {ruleDialogExtras} from './rule_dialog_extras.js';
import {kDayNames, kDays} from './rule_words.js';

const $ = (id) => document.getElementById(id);

// Number members: their control and what they take.
const kNumbers = [
  ['digest_every', 'rule-digest-every'],
  ['repeat_after', 'rule-repeat-after'],
  ['limit', 'rule-limit'],
  ['limit_window', 'rule-limit-window'],
];
const kTemplates = [
  ['subject_template', 'rule-subject-template'],
  ['body_template', 'rule-body-template'],
];
const kTime = /^([01]\d|2[0-3]):[0-5]\d$/;

let original = null;  // the rule as loaded; null while adding
let opener = null;
let fieldRows = 0;  // ids handed out to field-match rows

function showError(id, text) {
  const control = $(id);
  const line = $(`${id}-error`);
  if (line) line.textContent = text;
  if (text) {
    control.setAttribute('aria-invalid', 'true');
  } else {
    control.removeAttribute('aria-invalid');
  }
}

function clearErrors() {
  for (const node of $('rule-form').querySelectorAll('[aria-invalid]')) {
    node.removeAttribute('aria-invalid');
  }
  for (const line of $('rule-form').querySelectorAll('.field-error')) {
    line.textContent = '';
  }
  $('rule-form-status').textContent = '';
}

function checkbox(name, value, label, checked, describedBy) {
  const input = make('input', {type: 'checkbox', name, value, checked});
  if (describedBy) input.setAttribute('aria-describedby', describedBy);
  return make('label', {}, [input, ` ${label}`]);
}

function checkedValues(container) {
  return [...container.querySelectorAll('input[type="checkbox"]:checked')].map(
      (input) => input.value);
}

function addFieldRow(match = {
  name: '',
  match: '',
  regex: false
}) {
  const n = ++fieldRows;
  const id = `rule-field-${n}`;
  const name = make('input', {
    id: `${id}-name`,
    type: 'text',
    value: match.name,
    autocomplete: 'off',
    spellcheck: false,
  });
  name.setAttribute('list', 'rule-field-names');
  const text = make('input', {
    id: `${id}-match`,
    type: 'text',
    value: match.match,
    autocomplete: 'off',
    spellcheck: false,
  });
  text.setAttribute('aria-describedby', `${id}-match-error`);
  const regex = make('input', {
    id: `${id}-regex`,
    type: 'checkbox',
    checked: Boolean(match.regex),
  });
  const remove = make('button', {
    type: 'button',
    className: 'quiet',
    textContent: t('rule.field.remove.button'),
  });
  remove.setAttribute('aria-label', t('rule.field.remove.label', {n}));
  const error = make('p', {id: `${id}-match-error`, className: 'field-error'});
  error.setAttribute('aria-live', 'polite');
  const row = make('li', {className: 'field-row'}, [
    make(
        'div', {className: 'field'},
        [
          make('label', {htmlFor: name.id, textContent: t('rule.field.name.label')}),
          name,
        ]),
    make(
        'div', {className: 'field'},
        [
          make('label', {
            htmlFor: text.id,
            textContent: t('rule.field.match.label'),
          }),
          text,
          error,
        ]),
    make(
        'div', {className: 'switch-row'},
        [
          regex,
          make('label', {
            htmlFor: regex.id,
            textContent: t('rule.field.regex.label'),
          }),
        ]),
    remove,
  ]);
  remove.addEventListener('click', () => {
    const next = row.nextElementSibling || row.previousElementSibling;
    row.remove();
    (next ? next.querySelector('input') : $('rule-field-add')).focus();
  });
  $('rule-field-rows').append(row);
  return name;
}

function refreshCalendarView() {
  $('rule-calendar-parts').hidden = $('rule-calendar-mode').value === '';
}

function fill(rule) {
  $('rule-name').value = rule.name;
  $('rule-name').readOnly = original !== null;
  $('rule-enabled').checked = rule.enabled;
  $('rule-min-severity')
      .replaceChildren(...kSeverities.map(
          (s) => new Option(
              s === 'info' ? t('rule.min-severity.info') : s, s)));
  $('rule-min-severity').value = rule.min_severity;

  const chosen = new Set(rule.events);
  const names = book.events.map((e) => e.name);
  // A stored name the catalog no longer has stays choosable.
  for (const name of rule.events) {
    if (!names.includes(name)) names.push(name);
  }
  $('rule-event-choices')
      .replaceChildren(...names.map(
          (name) => checkbox('rule-event', name, name, chosen.has(name))));
  const fieldNames = new Set(book.events.flatMap((e) => e.fields || []));
  const list = $('rule-field-names') ||
      document.body.appendChild(make('datalist', {id: 'rule-field-names'}));
  list.replaceChildren(...[...fieldNames].map((f) => new Option(f)));
  $('rule-field-rows').replaceChildren();
  for (const match of rule.fields) addFieldRow(match);

  const calendar = rule.calendar;
  $('rule-calendar-mode').value = calendar ? calendar.mode : '';
  const days = new Set(calendar ? calendar.days : kDays);
  const legend = $('rule-days').querySelector('legend');
  $('rule-days')
      .replaceChildren(
          legend,
          ...kDays.map(
              (d) => checkbox(
                  'rule-day', d, kDayNames[d], days.has(d),
                  'rule-days-error')));
  $('rule-from').value = calendar ? calendar.from : '';
  $('rule-to').value = calendar ? calendar.to : '';
  const action = calendar && calendar.action === 'hold' ? 'hold' : 'match';
  $('rule-form')
      .querySelector(`input[name="rule-calendar-action"][value="${action}"]`)
      .checked = true;
  refreshCalendarView();

  const groups = new Set(rule.groups);
  const groupNames = book.groups.map((g) => g.name);
  for (const name of rule.groups) {
    if (!groupNames.includes(name)) groupNames.push(name);
  }
  $('rule-group-choices')
      .replaceChildren(...groupNames.map(
          (name) => checkbox('rule-group', name, name, groups.has(name))));
  $('rule-groups-help').textContent =
      groupNames.length ? '' : t('rule.groups.none');
  for (const extra of ruleDialogExtras) extra.fill(rule);

  for (const [member, id] of kNumbers) {
    if (isDuration($(id))) {
      showDuration($(id), rule[member]);
    } else {
      $(id).value = String(rule[member]);
    }
  }
  for (const [member, id] of kTemplates) $(id).value = rule[member];
}

// The rule the form holds, or null after marking what is wrong.
function collect() {
  clearErrors();
  let first = null;
  const fault = (id, text) => {
    showError(id, text);
    first = first || $(id);
  };
  const rule = completeRule(original || {});
  rule.name = $('rule-name').value.trim();
  if (rule.name === '') fault('rule-name', t('rule.name.error.empty'));
  if (original === null && ruleByName(rule.name)) {
    fault('rule-name', t('rule.name.error.exists', {name: rule.name}));
  }
  rule.enabled = $('rule-enabled').checked;
  rule.min_severity = $('rule-min-severity').value;
  rule.events = checkedValues($('rule-event-choices'));
  rule.fields = [];
  for (const row of $('rule-field-rows').children) {
    const [name, match, regex] = row.querySelectorAll('input');
    if (name.value.trim() === '' && match.value === '') continue;
    if (name.value.trim() === '') {
      fault(name.id, '');
      fault(match.id, t('rule.field.error.name'));
    }
    rule.fields.push(
        {name: name.value.trim(), match: match.value, regex: regex.checked});
  }
  const mode = $('rule-calendar-mode').value;
  if (mode === '') {
    rule.calendar = null;
  } else {
    const days = checkedValues($('rule-days'));
    if (!days.length) fault('rule-days', t('rule.days.error'));
    for (const id of ['rule-from', 'rule-to']) {
      if (!kTime.test($(id).value.trim())) {
        fault(id, t('rule.time.error'));
      }
    }
    rule.calendar = {
      mode,
      days,
      from: $('rule-from').value.trim(),
      to: $('rule-to').value.trim(),
      action: $('rule-form')
                  .querySelector('input[name="rule-calendar-action"]:checked')
                  .value,
    };
  }
  rule.groups = checkedValues($('rule-group-choices'));
  for (const extra of ruleDialogExtras) extra.collect(rule, fault);
  for (const [member, id] of kNumbers) {
    const text = $(id).value.trim();
    if (!/^\d{1,9}$/.test(text || '0')) {
      fault(id, t('rule.number.error'));
    }
    rule[member] = text === '' ? 0 :
        isDuration($(id))       ? durationSeconds($(id)) :
                                  Number(text);
  }
  for (const [member, id] of kTemplates) rule[member] = $(id).value;
  if (first) {
    $('rule-form-status').textContent = t('rule.error.marked');
    first.focus();
    return null;
  }
  return rule;
}

// The character index of byte `position` of `text` in UTF-8.
export function charIndexOfByte(text, position) {
  const encoder = new TextEncoder();
  let bytes = 0;
  let index = 0;
  for (const char of text) {
    if (bytes >= position) break;
    bytes += encoder.encode(char).length;
    index += char.length;
  }
  return index;
}

// The control a refused `param` names ("subject_template",
// "rule.fields[1].match", "calendar.from", ...), or null.
function controlOf(param) {
  for (const extra of ruleDialogExtras) {
    const id = extra.controlOf(param);
    if (id) return id;
  }
  for (const [member, id] of [...kTemplates, ...kNumbers]) {
    if (new RegExp(`(^|\\.)${member}$`).test(param)) return id;
  }
  const field = /fields\[(\d+)\]/.exec(param);
  if (field) {
    const row = $('rule-field-rows').children[Number(field[1])];
    if (row)
      return row.querySelectorAll('input')[/name$/.test(param) ? 0 : 1].id;
  }
  if (/calendar\.days/.test(param)) return 'rule-days';
  if (/calendar\.from/.test(param)) return 'rule-from';
  if (/calendar\.to/.test(param)) return 'rule-to';
  if (/(^|\.)name$/.test(param)) return 'rule-name';
  return null;
}

function showRefusal(answer) {
  const data = answer.data || {};
  let text = t('book.not-saved') + reasonOf(answer);
  const id = answer.code === kStale ? null : controlOf(data.param || '');
  if (id && kTemplates.some(([, t]) => t === id) &&
      Number.isInteger(data.position)) {
    const control = $(id);
    const at = charIndexOfByte(control.value, data.position);
    const near = control.value.slice(at, at + 12).replace(/\s+/g, ' ');
    const reason = data.reason || t('rule.template.error.parse');
    text = near ?
        t('rule.template.error.near', {reason, at: at + 1, near}) :
        t('rule.template.error.at', {reason, at: at + 1});
    showError(id, text);
    control.focus();
    control.setSelectionRange(at, Math.min(at + 1, control.value.length));
  } else if (id) {
    showError(id, text);
    $(id).focus();
  }
  $('rule-form-status').textContent = answer.code === kStale ?
      t('rule.error.stale') :
      text;
}

async function save() {
  const rule = collect();
  if (!rule) return;
  $('rule-save').setAttribute('aria-disabled', 'true');
  try {
    const answer = await storeRule(rule);
    if (!answer.ok) return showRefusal(answer);
    // The rules table gives the focus to the stored rule's row.
    opener = null;
    close();
    document.dispatchEvent(
        new CustomEvent('nivo:rule-saved', {detail: {name: rule.name}}));
  } finally {
    $('rule-save').removeAttribute('aria-disabled');
  }
}

function close() {
  const dialog = $('rule-dialog');
  if (dialog.open) dialog.close();
}

// Opens the dialog on the rule `name`, or on a new rule without one.
export function openRuleDialog(name = null) {
  original = name === null ? null : ruleByName(name) || null;
  opener = document.activeElement;
  clearErrors();
  $('rule-dialog-title').textContent =
      original ? t('rules.edit.label', {name: original.name}) :
                 t('rule.title.add');
  fill(original || completeRule({groups: []}));
  $('rule-dialog').showModal();
  (original ? $('rule-enabled') : $('rule-name')).focus();
}

export function startRuleDialog() {
  startDurations($('rule-dialog'));
  $('rule-form').addEventListener('submit', (event) => {
    event.preventDefault();
    guarded(save)();
  });
  $('rule-cancel').addEventListener('click', close);
  $('rule-dialog').addEventListener('close', () => {
    if (opener && opener.isConnected) opener.focus();
    opener = null;
  });
  $('rule-field-add').addEventListener('click', () => addFieldRow().focus());
  $('rule-calendar-mode').addEventListener('change', refreshCalendarView);
}
