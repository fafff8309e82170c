// The per-event view: the catalog as a list, a switch per event for the
// default rule, with the event's severity and description. All on is the
// default rule's `events` []; switching one off stores the names of the
// others.

import {t} from './i18n.js';
import {book, guarded, kDefaultName, kStale, loadRules, reasonOf, ruleByName, storeRule} from './rule_book.js';

const $ = (id) => document.getElementById(id);

let saving = false;  // one switch is stored at a time

// The default rule's `events` after switching `name` to `on`, given the
// catalog's `names` (in its order), or null when no event would stay on
// (an empty list means every event).
export function eventsAfterSwitch(events, names, name, on) {
  const chosen = new Set(events.length ? events : names);
  if (on) {
    chosen.add(name);
  } else {
    chosen.delete(name);
  }
  if (chosen.size === 0) return null;
  if (names.every((n) => chosen.has(n))) {
    // Names the catalog lacks no longer narrow anything once all are on.
    return [];
  }
  const extra = [...chosen].filter((n) => !names.includes(n));
  return [...names.filter((n) => chosen.has(n)), ...extra];
}

// `stale`: the rules changed elsewhere, so the reload button shows.
function setStatus(text, kind = '', stale = false) {
  const status = $('event-switches-status');
  status.textContent = text;
  status.className = 'message' + (kind ? ` ${kind}` : '');
  $('event-switches-reload').hidden = !stale;
}

function item(event, rule) {
  const id = `event-switch-${event.name}`;
  const input = document.createElement('input');
  input.type = 'checkbox';
  input.id = id;
  input.setAttribute('role', 'switch');
  input.setAttribute('aria-describedby', `${id}-about`);
  input.checked = rule.events.length === 0 || rule.events.includes(event.name);
  input.addEventListener('change', guarded(() => flip(event.name, input)));
  const label = document.createElement('label');
  label.htmlFor = id;
  label.textContent = event.name;
  const about = document.createElement('span');
  about.id = `${id}-about`;
  about.className = 'hint';
  about.textContent = t('switches.about',
                        {severity: event.severity, description: event.description});
  const li = document.createElement('li');
  li.className = 'switch-row';
  li.append(input, label, about);
  return li;
}

export function renderEventSwitches() {
  const rule = ruleByName(kDefaultName);
  $('event-switches').hidden = !book.available || !rule;
  if (!rule) return;
  $('event-switch-list')
      .replaceChildren(...book.events.map((event) => item(event, rule)));
}

async function flip(name, input) {
  if (saving) {
    input.checked = !input.checked;
    return;
  }
  const rule = ruleByName(kDefaultName);
  const names = book.events.map((e) => e.name);
  const events = eventsAfterSwitch(rule.events, names, name, input.checked);
  if (events === null) {
    input.checked = true;
    setStatus(t('switches.error.last'), 'error');
    return;
  }
  saving = true;
  $('event-switch-list').setAttribute('aria-busy', 'true');
  setStatus(t('common.saving'), 'working');
  let answer;
  try {
    answer = await storeRule({...rule, events});
  } finally {
    saving = false;
    $('event-switch-list').removeAttribute('aria-busy');
  }
  if (!answer.ok) {
    input.checked = !input.checked;
    setStatus(
        t('book.not-saved') + reasonOf(answer), 'error',
        answer.code === kStale);
  } else {
    setStatus(
        t(input.checked ? 'switches.saved.on' : 'switches.saved.off', {name}),
        'ok');
    // The list was drawn anew: the switch just used keeps the focus.
    const again = document.getElementById(`event-switch-${name}`);
    if (again) again.focus();
  }
}

export function startEventSwitches() {
  $('event-switches-reload')
      .addEventListener('click', guarded(async () => {
                          await loadRules();
                          setStatus(t('rules.reloaded'), 'ok');
                        }));
}
