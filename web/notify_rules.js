// The Rules section: the table of rules, with Edit (rule_dialog.js),
// "Send a test through this rule" (Rules/test, each destination's reply)
// and Remove after a confirmation. The default rule is edited and switched
// off, never removed.

import {callApi} from './api.js';
import {confirmAction} from './confirm_dialog.js';
import {book, guarded, kDefaultName, kRulesApi, loadRules, reasonOf} from './rule_book.js';
import {openRuleDialog} from './rule_dialog.js';
import {deliveryWords, eventWords, groupWords, scheduleWords, severityWords} from './rule_words.js';

const $ = (id) => document.getElementById(id);

function make(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  node.append(...children);
  return node;
}

function setStatus(text, kind = '') {
  const status = $('rules-status');
  status.textContent = text;
  status.className = 'message' + (kind ? ` ${kind}` : '');
  $('rules-reload').hidden = !/changed elsewhere/.test(text);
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
    button('Edit', `Edit rule ${rule.name}`, () => openRuleDialog(rule.name)),
    button(
        'Send a test', `Send a test through rule ${rule.name}`,
        () => testRule(rule.name)),
  ];
  if (rule.name !== kDefaultName) {
    actions.push(button(
        'Remove', `Remove rule ${rule.name}`, () => removeRule(rule.name)));
  }
  const tr = make('tr', {}, [
    make('th', {scope: 'row', textContent: rule.name}),
    make('td', {textContent: rule.enabled ? 'On' : 'Off'}),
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
    const where = entry.group != null ? `group ${entry.group}` :
                                        `target ${entry.target ?? ''}`;
    const addresses = Array.isArray(entry.addresses) && entry.addresses.length ?
        ` (${entry.addresses.join(', ')})` :
        '';
    const sent =
        typeof entry.sent === 'boolean' ? entry.sent : entry.err_msg == null;
    const text = (sent ? entry.reply : entry.err_msg) || '';
    const outcome = sent ? 'sent' : 'not sent';
    // A reply that only repeats the outcome is not said twice.
    return `${where}${addresses}: ${outcome}` +
        (text && text !== outcome ? `: ${text}` : '');
  });
}

async function testRule(name) {
  const list = $('rule-test-results');
  list.replaceChildren();
  setStatus(`Sending a test through rule ${name}…`, 'working');
  const answer = await callApi(kRulesApi, 'test', {name});
  if (!answer.ok) {
    setStatus(
        `The test through rule ${name} was not sent` + reasonOf(answer),
        'error');
    return;
  }
  const lines = describeTestResults(answer.data);
  setStatus(
      lines.length ? `Test through rule ${name}:` :
                     `Rule ${name} has no destination: nothing was sent.`,
      lines.length ? 'ok' : '');
  list.replaceChildren(...lines.map((text) => make('li', {textContent: text})));
}

async function removeRule(name) {
  const yes = await confirmAction(
      `Remove rule ${name}?`,
      'What it matched goes only where the other rules send it.',
      'Remove rule');
  if (!yes) return;
  const answer = await callApi(kRulesApi, 'remove', {name});
  if (!answer.ok) {
    setStatus(`Rule ${name} was not removed` + reasonOf(answer), 'error');
    return;
  }
  await loadRules();
  setStatus(`Rule ${name} removed.`, 'ok');
  $('rule-add').focus();
}

export function startRules() {
  $('rule-add').addEventListener('click', () => openRuleDialog(null));
  $('rules-reload').addEventListener('click', guarded(async () => {
                                       await loadRules();
                                       setStatus(
                                           'The rules were read again.', 'ok');
                                     }));
  document.addEventListener('nivo:rule-saved', (event) => {
    const name = event.detail.name;
    setStatus(`Rule ${name} saved.`, 'ok');
    const edit = [...$('rules-rows').querySelectorAll('tr')].find(
        (tr) => tr.dataset.rule === name);
    if (edit) edit.querySelector('button').focus();
  });
}
