// The Recipient groups section: each group with its addresses; add, edit,
// remove. The group "default" is the Recipients of the mail settings: after
// it is stored here the mail settings are read again (unless they hold
// unsaved edits), and after the mail settings are saved the groups are.

import {callApi} from './api.js';
import {confirmAction} from './confirm_dialog.js';
import {make} from './dom.js';
import {isDirty} from './form_values.js';
import {t} from './i18n.js';
import {book, groupByName, guarded, kDefaultName, kGroupsApi, kStale, loadGroups, reasonOf} from './rule_book.js';
import {loadSettings} from './settings.js';

const $ = (id) => document.getElementById(id);

let editing = null;  // the name of the group in the form; '' for a new one

function showError(id, text) {
  const input = $(id);
  $(`${id}-error`).textContent = text;
  if (text) {
    input.setAttribute('aria-invalid', 'true');
  } else {
    input.removeAttribute('aria-invalid');
  }
}

function setStatus(text, kind = '') {
  const status = $('groups-status');
  status.textContent = text;
  status.className = 'message' + (kind ? ` ${kind}` : '');
}

// Addresses as typed: one a line (commas also part them), blanks dropped.
export function parseAddresses(text) {
  return text.split(/[\n,]/).map((a) => a.trim()).filter((a) => a !== '');
}

function groupItem(group, index) {
  const isDefault = group.name === kDefaultName;
  const addresses = group.addresses.length ?
      group.addresses.join(t('list.separator')) :
      t('groups.no-address');
  const edit = make('button', {
    type: 'button',
    className: 'quiet',
    textContent: t('groups.edit.button'),
  });
  edit.setAttribute('aria-label', t('groups.edit.label', {name: group.name}));
  edit.addEventListener('click', () => openForm(group.name));
  const buttons = [edit];
  if (!isDefault) {
    const remove = make('button', {
      type: 'button',
      className: 'quiet',
      textContent: t('groups.remove.button'),
    });
    remove.setAttribute(
        'aria-label', t('groups.remove.label', {name: group.name}));
    remove.addEventListener(
        'click', guarded(() => removeGroup(group.name, index)));
    buttons.push(remove);
  }
  const error = make('p', {
    id: `group-${index}-error`,
    className: 'field-error',
  });
  error.setAttribute('aria-live', 'polite');
  const item = make('li', {}, [
    make(
        'div', {className: 'book-line'},
        [
          make('strong', {textContent: group.name}),
          make('span', {textContent: addresses}),
          make('span', {className: 'row-actions'}, buttons),
        ]),
    ...(isDefault ? [make('p', {
      className: 'hint',
      textContent: t('groups.default.hint'),
    })] :
                    []),
    error,
  ]);
  item.dataset.group = group.name;
  return item;
}

export function renderGroups() {
  $('groups').hidden = !book.available;
  const groups = [...book.groups];
  // "default" first, as the device may list it anywhere.
  groups.sort((a, b) => (b.name === kDefaultName) - (a.name === kDefaultName));
  $('groups-list').replaceChildren(...groups.map(groupItem));
}

function openForm(name) {
  const group = name ? groupByName(name) : null;
  editing = group ? group.name : '';
  $('group-form-title').textContent =
      group ? t('groups.form.edit', {name: group.name}) : t('groups.form.add');
  $('group-name').value = group ? group.name : '';
  $('group-name').readOnly = Boolean(group);
  $('group-addresses').value = group ? group.addresses.join('\n') : '';
  $('group-addresses-help').textContent = group && name === kDefaultName ?
      t('groups.default.addresses.help') :
      t('groups.group-addresses.help');
  showError('group-name', '');
  showError('group-addresses', '');
  $('groups-reload').hidden = true;
  $('group-form').hidden = false;
  $(group ? 'group-addresses' : 'group-name').focus();
}

function closeForm() {
  $('group-form').hidden = true;
  const back = editing ?
      document.querySelector(
          `#groups-list [aria-label="${
              CSS.escape(t('groups.edit.label', {name: editing}))}"]`) :
      $('group-add');
  editing = null;
  if (back) back.focus();
}

// What the device refused, at the field it names.
function showRefusal(answer) {
  if (answer.code === kStale) {
    showError('group-addresses', t('book.not-saved') + reasonOf(answer));
    $('groups-reload').hidden = false;
    return;
  }
  const param = (answer.data && answer.data.param) || '';
  showError(
      /name/.test(param) ? 'group-name' : 'group-addresses',
      t('book.not-saved') + reasonOf(answer));
}

async function saveGroup() {
  const name = $('group-name').value.trim();
  const addresses = parseAddresses($('group-addresses').value);
  showError('group-name', '');
  showError('group-addresses', '');
  if (name === '') {
    showError('group-name', t('groups.error.name'));
    $('group-name').focus();
    return;
  }
  if (editing === '' && groupByName(name)) {
    showError('group-name', t('groups.error.exists', {name}));
    $('group-name').focus();
    return;
  }
  if (name === kDefaultName && (addresses.length < 1 || addresses.length > 2)) {
    showError(
        'group-addresses',
        t('groups.error.default'));
    $('group-addresses').focus();
    return;
  }
  const params = {group: {name, addresses}};
  if (book.groupsRevision !== null) params.revision = book.groupsRevision;
  const answer = await callApi(kGroupsApi, 'set', params);
  if (!answer.ok) {
    showRefusal(answer);
    $('group-addresses').focus();
    return;
  }
  await loadGroups();
  closeForm();
  setStatus(t('groups.saved', {name}), 'ok');
  if (name === kDefaultName && !isDirty()) await loadSettings();
  if (name === kDefaultName && isDirty()) {
    setStatus(t('groups.saved.default-dirty', {name}), 'ok');
  }
}

async function removeGroup(name, index) {
  const yes = await confirmAction(
      t('groups.remove.title', {name}), t('groups.remove.text'),
      t('groups.remove.confirm'));
  if (!yes) return;
  const answer = await callApi(kGroupsApi, 'remove', {name});
  if (!answer.ok) {
    $(`group-${index}-error`).textContent =
        t('book.not-removed') + reasonOf(answer);
    return;
  }
  await loadGroups();
  setStatus(t('groups.removed', {name}), 'ok');
  $('group-add').focus();
}

// The group form as typed, for a reload in another language (form_keep.js):
// null while it is closed.
export function typedGroup() {
  if ($('group-form').hidden || editing === null) return null;
  return {
    editing,
    name: $('group-name').value,
    addresses: $('group-addresses').value,
  };
}

// Opens the form again as `kept` had it, once the groups are read: on the
// group it edited (a new one if that group is gone), with what was typed.
export function restoreGroup(kept) {
  if (!kept || typeof kept !== 'object') return;
  const open = () => {
    openForm(groupByName(String(kept.editing || '')) ? kept.editing : '');
    if (editing === '') $('group-name').value = String(kept.name ?? '');
    $('group-addresses').value = String(kept.addresses ?? '');
  };
  if (book.available) {
    open();
    return;
  }
  const once = () => {
    if (!book.available) return;
    document.removeEventListener('nivo:book-changed', once);
    open();
  };
  document.addEventListener('nivo:book-changed', once);
}

// Sets up the section's controls once.
export function startGroups() {
  $('group-add').addEventListener('click', () => openForm(''));
  $('group-cancel').addEventListener('click', closeForm);
  $('group-form').addEventListener('submit', (event) => {
    event.preventDefault();
    guarded(saveGroup)();
  });
  $('group-form').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeForm();
  });
  $('groups-reload').addEventListener('click', guarded(async () => {
                                        await loadGroups();
                                        if (editing !== null) openForm(editing);
                                      }));
  document.addEventListener('nivo:settings-saved', guarded(loadGroups));
}
