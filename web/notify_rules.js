// The Rules section: the table of rules, with Edit (rule_dialog.js),
// "Send a test through this rule" (Rules/test, each destination's reply)
// and Remove after a confirmation. The default rule is edited and switched
// off, never removed.

import {callApi} from './api.js';
import {confirmAction} from './confirm_dialog.js';
import {make} from './dom.js';
import {t} from './i18n.js';
import {book, guarded, kDefaultName, kRulesApi, kStale, loadRules, reasonOf} from './rule_book.js';
import {openRuleDialog} from './rule_dialog.js';
import {deliveryWords, eventWords, groupWords, scheduleWords, severityWords, withAddresses} from './rule_words.js';

const $ = (id) => document.getElementById(id);

// `stale`: the rules changed elsewhere, so the reload button shows.
function setStatus(text, kind = '', stale = false) {
  const status = $('rules-status');
  status.textContent = text;
  status.className = 'message' + (kind ? ` ${kind}` : '');
  $('rules-reload').hidden = !stale;
}

function button(text, label, action) {
  const node =
      make('button', {type: 'button', className: 'quiet', textContent: text});
  node.setAttribute('aria-label', label);
  node.addEventListener('click', guarded(action));
  return node;
}

function row(rule) {
  const actions = [
    button(
        t('rules.edit.button'), t('rules.edit.label', {name: rule.name}),
        () => openRuleDialog(rule.name)),
    button(
        t('rules.test.button'), t('rules.test.label', {name: rule.name}),
        () => testRule(rule.name)),
  ];
  if (rule.name !== kDefaultName) {
    actions.push(button(
        t('rules.remove.button'), t('rules.remove.label', {name: rule.name}),
        () => removeRule(rule.name)));
  }
  const tr = make('tr', {}, [
    make('th', {scope: 'row', textContent: rule.name}),
    make('td', {textContent: t(rule.enabled ? 'rules.on' : 'rules.off')}),
    make('td', {textContent: severityWords(rule.min_severity)}),
    make('td', {textContent: eventWords(rule.events)}),
    make('td', {textContent: scheduleWords(rule.calendar)}),
    make('td', {textContent: groupWords(rule)}),
    make('td', {textContent: deliveryWords(rule)}),
    make('td', {className: 'row-actions'}, actions),
  ]);
  tr.dataset.rule = rule.name;
  return tr;
}

export function renderRules() {
  $('notify-rules').hidden = !book.available;
  $('rules-rows').replaceChildren(...book.rules.map(row));
}

// One line per destination of a Rules/test answer ({"results": [{"group"
// or "target", "addresses", and the server's "reply" when it was sent, else
// "err_msg"}]}): "group ops (ops@example.com): sent (250 2.0.0 Ok)".
export function describeTestResults(data) {
  const entries = data && Array.isArray(data.results) ? data.results : [];
  return entries.map((entry) => {
    const where = entry.group != null ?
        t('rules.test.group', {name: entry.group}) :
        t('rules.test.target', {name: entry.target ?? ''});
    const to = withAddresses(
        where, Array.isArray(entry.addresses) ? entry.addresses : []);
    const sent =
        typeof entry.sent === 'boolean' ? entry.sent : entry.err_msg == null;
    const text = (sent ? entry.reply : entry.err_msg) || '';
    const outcome = t(sent ? 'rules.test.sent' : 'rules.test.not-sent');
    // A reply that only repeats the outcome is not said twice.
    return text && text !== outcome ?
        t('rules.test.result.reply', {to, outcome, reply: text}) :
        t('rules.test.result', {to, outcome});
  });
}

async function testRule(name) {
  const list = $('rule-test-results');
  list.replaceChildren();
  setStatus(t('rules.test.sending', {name}), 'working');
  const answer = await callApi(kRulesApi, 'test', {name});
  if (!answer.ok) {
    setStatus(
        t('rules.test.failed', {name}) + reasonOf(answer), 'error',
        answer.code === kStale);
    return;
  }
  const lines = describeTestResults(answer.data);
  setStatus(
      t(lines.length ? 'rules.test.heading' : 'rules.test.nowhere', {name}),
      lines.length ? 'ok' : '');
  list.replaceChildren(...lines.map((text) => make('li', {textContent: text})));
}

async function removeRule(name) {
  const yes = await confirmAction(
      t('rules.remove.title', {name}), t('rules.remove.text'),
      t('rules.remove.confirm'));
  if (!yes) return;
  const answer = await callApi(kRulesApi, 'remove', {name});
  if (!answer.ok) {
    setStatus(
        t('rules.not-removed', {name}) + reasonOf(answer), 'error',
        answer.code === kStale);
    return;
  }
  await loadRules();
  setStatus(t('rules.removed', {name}), 'ok');
  $('rule-add').focus();
}

export function startRules() {
  $('rule-add').addEventListener('click', () => openRuleDialog(null));
  $('rules-reload').addEventListener('click', guarded(async () => {
                                       await loadRules();
                                       setStatus(t('rules.reloaded'), 'ok');
                                     }));
  document.addEventListener('nivo:rule-saved', (event) => {
    const name = event.detail.name;
    setStatus(t('rules.saved', {name}), 'ok');
    const edit = [...$('rules-rows').querySelectorAll('tr')].find(
        (tr) => tr.dataset.rule === name);
    if (edit) edit.querySelector('button').focus();
  });
}
