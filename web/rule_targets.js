// The rule dialog's targets: which targets a rule sends to, its fallback
// target (null: none) and how long a critical or error notification may
// fail or wait before the fallback also gets it (`fallback_after`, stored in
// seconds, shown in minutes). rule_dialog.js calls these three functions.

import {make} from './dom.js';
import {t} from './i18n.js';
import {targetBook} from './target_book.js';

const $ = (id) => document.getElementById(id);
const kMaxFallbackAfter = 2592000;  // seconds, 30 days
const kMinutes = /^\d{1,6}([.,]\d{1,2})?$/;

// Names the book lists, then those the rule names that it no longer has.
function namesWith(extra) {
  const names = targetBook.targets.map((target) => target.name);
  for (const name of extra) {
    if (name && !names.includes(name)) names.push(name);
  }
  return names;
}

export function fillRuleTargets(rule) {
  $('rule-targets').hidden = !targetBook.available;
  const chosen = new Set(rule.targets || []);
  const names = namesWith(rule.targets || []);
  $('rule-target-choices').replaceChildren(...names.map((name) => {
    const input = make('input', {
      type: 'checkbox',
      name: 'rule-target',
      value: name,
      checked: chosen.has(name),
    });
    return make('label', {}, [input, ` ${name}`]);
  }));
  $('rule-targets-help').textContent =
      names.length ? '' : t('rules.targets.none');
  $('rule-fallback')
      .replaceChildren(
          new Option(t('rules.fallback.none'), ''),
          ...namesWith([rule.fallback]).map((name) => new Option(name, name)));
  $('rule-fallback').value = rule.fallback || '';
  const seconds = rule.fallback_after ?? 600;
  $('rule-fallback-after').value = String(Math.round(seconds / 60 * 100) / 100);
}

// Sets the rule's targets members from the dialog; marks a wrong entry
// with `fault(id, text)`.
export function collectRuleTargets(rule, fault) {
  rule.targets =
      [...$('rule-target-choices').querySelectorAll('input:checked')].map(
          (input) => input.value);
  rule.fallback = $('rule-fallback').value || null;
  const text = $('rule-fallback-after').value.trim() || '10';
  const seconds = Math.round(Number(text.replace(',', '.')) * 60);
  if (!kMinutes.test(text) || seconds > kMaxFallbackAfter) {
    fault('rule-fallback-after', t('rules.fallbackAfter.invalid'));
  }
  rule.fallback_after = seconds;
}

// The control of a refused `param` ("rule.targets[1]", "rule.fallback",
// "rule.fallback_after"), or null.
export function ruleTargetsControlOf(param) {
  if (/(^|\.)fallback_after$/.test(param)) return 'rule-fallback-after';
  if (/(^|\.)fallback$/.test(param)) return 'rule-fallback';
  if (/(^|\.)targets(\[\d+\])?$/.test(param)) return 'rule-targets';
  return null;
}
