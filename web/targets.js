// The Targets section: each target with its kind, on or off, and its
// health; Add and Edit (target_form.js), Test (the service's reply, or
// what failed, beside that target), Switch on/off, and Remove after a
// confirmation (refused while a rule sends to the target: the reason shows
// here). A change based on a stale list is refused by the device and
// offers to read the targets again.

import {callApi, session} from './api.js';
import {confirmAction} from './confirm_dialog.js';
import {make} from './dom.js';
import {applyTranslations, t} from './i18n.js';
import {guarded} from './rule_book.js';
import {ruleDialogExtras} from './rule_dialog_extras.js';
import {collectRuleTargets, fillRuleTargets, ruleTargetsControlOf} from './rule_targets.js';
import {changeTargets, loadTargets, targetBook, targetByName} from './target_book.js';
import {closeTargetForm, openTargetForm, startTargetForm} from './target_form.js';
import {kTargetsApi} from './target_kinds.js';
import {healthWords, reasonWords} from './target_words.js';

const $ = (id) => document.getElementById(id);

// The last test of each target by name, {text, kind}, kept across redraws.
const testResults = new Map();

function setStatus(text, kind = '', stale = false) {
  const status = $('targets-status');
  status.textContent = text;
  status.className = 'message' + (kind ? ` ${kind}` : '');
  $('targets-reload').hidden = !stale;
}

function button(text, label, action) {
  const node =
      make('button', {type: 'button', className: 'quiet', textContent: text});
  node.setAttribute('aria-label', label);
  node.addEventListener('click', guarded(action));
  return node;
}

function line(className, text, id = '') {
  const node = make('p', {className, textContent: text});
  if (id) node.id = id;
  return node;
}

function targetItem(target, index) {
  const name = target.name;
  const on = target.enabled !== false;
  const health = healthWords(target.health);
  const tested = testResults.get(name) || {text: '', kind: ''};
  const result = line(
      `message ${tested.kind}`.trim(), tested.text, `target-${index}-result`);
  result.setAttribute('role', 'status');
  const item = make('li', {}, [
    make(
        'div', {className: 'book-line'},
        [
          make('strong', {textContent: name}),
          make('span', {
            textContent: t('targets.line', {
              kind: t(`targets.kind.${target.kind}.name`),
              state: t(on ? 'targets.state.on' : 'targets.state.off'),
            }),
          }),
          make(
              'span', {className: 'row-actions'},
              [
                button(
                    t('targets.action.edit'),
                    t('targets.action.editLabel', {name}),
                    () => openTargetForm(name)),
                button(
                    t('targets.action.test'),
                    t('targets.action.testLabel', {name}),
                    () => testTarget(name, index)),
                button(
                    t(on ? 'targets.action.disable' : 'targets.action.enable'),
                    t(on ? 'targets.action.disableLabel' :
                           'targets.action.enableLabel',
                      {name}),
                    () => switchTarget(name)),
                button(
                    t('targets.action.remove'),
                    t('targets.action.removeLabel', {name}),
                    () => removeTarget(name)),
              ]),
        ]),
    line(`hint target-health ${health.kind}`.trim(), health.text),
    result,
  ]);
  item.dataset.target = name;
  return item;
}

export function renderTargets() {
  $('targets').hidden = !targetBook.available;
  const items = targetBook.targets.map(targetItem);
  $('targets-list').replaceChildren(...(items.length ? items : [make('li', {
    className: 'note',
    textContent: t('targets.empty'),
  })]));
}

async function testTarget(name, index) {
  testResults.set(name, {text: t('targets.test.sending'), kind: 'working'});
  const shown = $(`target-${index}-result`);
  if (shown) {
    shown.textContent = testResults.get(name).text;
    shown.className = 'message working';
  }
  const answer = await callApi(kTargetsApi, 'test', {name});
  testResults.set(
      name,
      answer.ok ?
          {
            text: t('targets.test.sent', {reply: answer.data.reply}),
            kind: 'ok'
          } :
          {
            text: t('targets.test.notSent', {reason: reasonWords(answer)}),
            kind: 'error',
          });
  // The list again: the health may tell of this send by now.
  await loadTargets();
}

async function switchTarget(name) {
  const target = targetByName(name);
  if (!target) return;
  const on = target.enabled === false;
  const answer = await changeTargets('set', {
    target: {name, kind: target.kind, enabled: on, settings: target.settings},
  });
  if (!answer.ok) {
    setStatus(
        t('targets.switch.refused', {name, reason: reasonWords(answer)}),
        'error', answer.code === 4602);
    return;
  }
  setStatus(t(on ? 'targets.switch.on' : 'targets.switch.off', {name}), 'ok');
  focusRow(
      name, on ? 'targets.action.disableLabel' : 'targets.action.enableLabel');
}

async function removeTarget(name) {
  const yes = await confirmAction(
      t('targets.remove.title', {name}), t('targets.remove.text'),
      t('targets.remove.yes'));
  if (!yes) return;
  const answer = await changeTargets('remove', {name});
  if (!answer.ok) {
    setStatus(
        t('targets.remove.refused', {name, reason: reasonWords(answer)}),
        'error', answer.code === 4602);
    return;
  }
  testResults.delete(name);
  setStatus(t('targets.remove.done', {name}), 'ok');
  $('target-add').focus();
}

// Gives the focus to the button `labelKey` names in the row of `name`.
function focusRow(name, labelKey) {
  const label = t(labelKey, {name});
  const found = [...$('targets-list').querySelectorAll('button')].find(
      (b) => b.getAttribute('aria-label') === label);
  if (found) found.focus();
}

function leave() {
  targetBook.available = false;
  targetBook.targets = [];
  testResults.clear();
  closeTargetForm(false);
  renderTargets();
}

// Sets up the section once.
export function startTargets() {
  applyTranslations($('targets'));
  applyTranslations($('rule-targets'));
  ruleDialogExtras.push({
    fill: fillRuleTargets,
    collect: collectRuleTargets,
    controlOf: ruleTargetsControlOf,
  });
  startTargetForm();
  $('target-add').addEventListener('click', () => openTargetForm(null));
  $('targets-reload').addEventListener('click', guarded(async () => {
                                         await loadTargets();
                                         setStatus(t('targets.reloaded'), 'ok');
                                       }));
  document.addEventListener('nivo:targets-changed', renderTargets);
  document.addEventListener('nivo:target-saved', (event) => {
    const name = event.detail.name;
    setStatus(t('targets.saved', {name}), 'ok');
    focusRow(name, 'targets.action.editLabel');
  });
  document.addEventListener('nivo:signed-in', guarded(loadTargets));
  document.addEventListener('nivo:signed-out', leave);
  if (session.csrf) guarded(loadTargets)();
}
