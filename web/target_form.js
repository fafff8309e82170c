// The form that adds or edits a target: a kind chooser, then exactly the
// settings that kind takes (target_kinds.js), each labelled and explained,
// and a CA certificate of a private server. Secrets are password fields:
// left empty they are sent as "" and the device keeps the stored one. What
// the device refuses is shown at the field it names.

import {pemFileText} from './ca_cert.js';
import {make} from './dom.js';
import {t} from './i18n.js';
import {guarded, kStale} from './rule_book.js';
import {changeTargets, loadTargets, targetByName} from './target_book.js';
import {isSecretHeader, kDefaultWebhookBody, kindOf, kTargetKinds} from './target_kinds.js';
import {reasonWords} from './target_words.js';
import {joinSentences} from './wording.js';

const $ = (id) => document.getElementById(id);
const settingId = (name) => `target-setting-${name}`;

let editing = null;  // the target in the form as listed; null for a new one
let opener = null;
let headerRows = 0;  // ids handed out to header rows

function showError(id, text) {
  const control = $(id);
  const line = $(`${id}-error`);
  if (line) line.textContent = text;
  if (!control) return;
  if (text) {
    control.setAttribute('aria-invalid', 'true');
  } else {
    control.removeAttribute('aria-invalid');
  }
}

function clearErrors() {
  const form = $('target-form');
  for (const node of form.querySelectorAll('[aria-invalid]')) {
    node.removeAttribute('aria-invalid');
  }
  for (const line of form.querySelectorAll('.field-error')) {
    line.textContent = '';
  }
  setFormStatus('');
}

function setFormStatus(text, stale = false) {
  $('target-form-status').textContent = text;
  $('target-form-reload').hidden = !stale;
}

const secretStored = (name) =>
    Boolean(editing && (editing.secrets_set || []).includes(name));

// One labelled control with its help text and its error line.
function field(id, label, control, help, wide = false) {
  control.id = id;
  const helpLine = make('p', {id: `${id}-help`, className: 'hint'});
  helpLine.textContent = help;
  const error = make('p', {id: `${id}-error`, className: 'field-error'});
  error.setAttribute('aria-live', 'polite');
  control.setAttribute('aria-describedby', `${id}-help ${id}-error`);
  return make('div', {className: 'field' + (wide ? ' wide' : '')}, [
    make('label', {htmlFor: id, textContent: label}),
    control,
    helpLine,
    error,
  ]);
}

function textInput(type, value) {
  return make('input', {type, value, autocomplete: 'off', spellcheck: false});
}

function addHeaderRow(name = '', value = '') {
  const n = ++headerRows;
  const id = `target-header-${n}`;
  const nameInput = textInput('text', name);
  nameInput.id = `${id}-name`;
  const stored = Boolean(name) && secretStored(`headers.${name}`);
  const valueInput =
      textInput(isSecretHeader(name) ? 'password' : 'text', value);
  valueInput.id = `${id}-value`;
  valueInput.autocomplete = 'new-password';
  if (stored) valueInput.placeholder = t('targets.secret.stored');
  valueInput.setAttribute('aria-describedby', `${id}-error`);
  // A credential typed under a new name is hidden as it is typed.
  nameInput.addEventListener('input', () => {
    valueInput.type = isSecretHeader(nameInput.value) ? 'password' : 'text';
  });
  const error = make('p', {id: `${id}-error`, className: 'field-error'});
  error.setAttribute('aria-live', 'polite');
  const remove = make('button', {
    type: 'button',
    className: 'quiet',
    textContent: t('targets.headers.remove'),
  });
  remove.setAttribute('aria-label', t('targets.headers.removeLabel', {n}));
  const row = make('li', {className: 'field-row header-row'}, [
    make(
        'div', {className: 'field'},
        [
          make('label', {
            htmlFor: nameInput.id,
            textContent: t('targets.headers.name'),
          }),
          nameInput,
        ]),
    make(
        'div', {className: 'field'},
        [
          make('label', {
            htmlFor: valueInput.id,
            textContent: t('targets.headers.value'),
          }),
          valueInput,
          error,
        ]),
    remove,
  ]);
  remove.addEventListener('click', () => {
    const next = row.nextElementSibling || row.previousElementSibling;
    row.remove();
    (next ? next.querySelector('input') : $('target-header-add')).focus();
  });
  $('target-header-rows').append(row);
  return nameInput;
}

function headersBlock() {
  const rows = make('ul', {id: 'target-header-rows', className: 'field-rows'});
  const add = make('button', {
    type: 'button',
    id: 'target-header-add',
    className: 'quiet',
    textContent: t('targets.headers.add'),
  });
  add.addEventListener('click', () => addHeaderRow().focus());
  const help = make('p', {
    id: 'target-headers-help',
    className: 'hint',
    textContent: t('targets.headers.help'),
  });
  const block = make('fieldset', {id: 'target-headers'}, [
    make('legend', {textContent: t('targets.setting.headers.label')}),
    help,
    rows,
    add,
  ]);
  block.setAttribute('aria-describedby', 'target-headers-help');
  return block;
}

function settingControl(kind, setting, value) {
  const label = t(`targets.setting.${setting.name}.label`);
  let help = t(`targets.kind.${kind}.${setting.name}.help`);
  const id = settingId(setting.name);
  if (setting.input === 'headers') return headersBlock();
  if (setting.input === 'method') {
    const select = make('select', {}, [new Option('POST'), new Option('PUT')]);
    select.value = value || 'POST';
    return field(id, label, select, help);
  }
  if (setting.input === 'template') {
    const area = make('textarea', {
      rows: 4,
      value: value || '',
      spellcheck: false,
      autocomplete: 'off',
      placeholder: kDefaultWebhookBody,
    });
    return field(id, label, area, help, true);
  }
  const secret = setting.input === 'secret';
  const input =
      textInput(secret ? 'password' : 'text', secret ? '' : value || '');
  if (secret) {
    input.autocomplete = 'new-password';
    if (secretStored(setting.name)) {
      input.placeholder = t('targets.secret.stored');
      help = joinSentences([help, t('targets.secret.keep')]);
    }
  } else if (setting.placeholder) {
    input.placeholder = setting.placeholder;
  }
  if (setting.input === 'url') input.inputMode = 'url';
  return field(id, label, input, help, setting.input === 'url' || secret);
}

function renderSettings() {
  const kind = $('target-kind').value;
  const settings = editing && editing.kind === kind ? editing.settings : {};
  $('target-kind-help').textContent = t(`targets.kind.${kind}.help`);
  const grid = make(
      'div', {className: 'grid'},
      kindOf(kind).settings.map(
          (s) => settingControl(kind, s, settings[s.name])));
  headerRows = 0;
  $('target-settings').replaceChildren(grid);
  if ($('target-header-rows')) {
    for (const [name, value] of Object.entries(settings.headers || {})) {
      addHeaderRow(name, value);
    }
  }
}

function renderCa() {
  const file = (editing && editing.settings.ca_file) || '';
  $('target-ca-info').textContent =
      file ? t('targets.ca.stored', {file}) : t('targets.ca.none');
  $('target-ca-remove-row').hidden = !file;
  $('target-ca-remove').checked = false;
  $('target-ca-pem').value = '';
  $('target-ca-file').value = '';
}

// Opens the form on the target `name`, or on a new one.
export function openTargetForm(name = null) {
  editing = name ? targetByName(name) || null : null;
  opener = document.activeElement;
  clearErrors();
  $('target-form-title').textContent = editing ?
      t('targets.form.edit', {name: editing.name}) :
      t('targets.form.add');
  $('target-name').value = editing ? editing.name : '';
  $('target-name').readOnly = Boolean(editing);
  $('target-kind').value = editing ? editing.kind : kTargetKinds[0].kind;
  $('target-kind').disabled = Boolean(editing);
  $('target-enabled').checked = editing ? editing.enabled !== false : true;
  renderSettings();
  renderCa();
  $('target-form').hidden = false;
  (editing ? $('target-enabled') : $('target-name')).focus();
}

export function closeTargetForm(focusBack = true) {
  $('target-form').hidden = true;
  editing = null;
  if (focusBack && opener && opener.isConnected) opener.focus();
  opener = null;
}

// The target the form holds, or null after marking what is wrong.
function collect() {
  clearErrors();
  let first = null;
  const fault = (id, text) => {
    showError(id, text);
    first = first || $(id);
  };
  const name = $('target-name').value.trim();
  if (name === '') fault('target-name', t('targets.form.nameEmpty'));
  if (!editing && targetByName(name)) {
    fault('target-name', t('targets.form.nameTaken', {name}));
  }
  const kind = $('target-kind').value;
  const settings = {};
  for (const setting of kindOf(kind).settings) {
    if (setting.input === 'headers') {
      settings.headers = {};
      for (const row of $('target-header-rows').children) {
        const [key, value] = row.querySelectorAll('input');
        if (key.value.trim() === '' && value.value === '') continue;
        if (key.value.trim() === '') {
          fault(key.id, '');
          fault(value.id, t('targets.headers.nameEmpty'));
        }
        settings.headers[key.value.trim()] = value.value;
      }
      continue;
    }
    const control = $(settingId(setting.name));
    const value =
        setting.input === 'template' ? control.value : control.value.trim();
    const kept = setting.input === 'secret' && secretStored(setting.name);
    if (setting.required && value === '' && !kept) {
      fault(control.id, t('targets.form.required'));
    }
    settings[setting.name] = value;
  }
  const pem = $('target-ca-pem').value;
  if (pem.trim() !== '') {
    settings.ca_file = '';
    settings.ca_cert = pem;
  } else if ($('target-ca-remove').checked) {
    settings.ca_file = '';
    settings.ca_cert = '';
  } else if (editing && editing.settings.ca_file) {
    settings.ca_file = editing.settings.ca_file;
  }
  if (first) {
    setFormStatus(t('targets.form.invalid'));
    first.focus();
    return null;
  }
  return {name, kind, enabled: $('target-enabled').checked, settings};
}

// The control a refused `param` names ("target.settings.headers.X-Key",
// "target.settings.url", "target.name"), or null.
function controlOf(param) {
  const header = /^target\.settings\.headers\.(.+)$/.exec(param);
  if (header) {
    for (const row of $('target-header-rows')?.children || []) {
      const [key, value] = row.querySelectorAll('input');
      if (key.value.trim().toLowerCase() === header[1].toLowerCase()) {
        return value.id;
      }
    }
    return null;
  }
  if (/^target\.settings\.ca_(cert|file)$/.test(param)) return 'target-ca-pem';
  const setting = /^target\.settings\.(\w+)$/.exec(param);
  if (setting && $(settingId(setting[1]))) return settingId(setting[1]);
  if (param === 'target.name') return 'target-name';
  if (param === 'target.kind') return 'target-kind';
  return null;
}

function showRefusal(answer) {
  if (answer.code === kStale) {
    setFormStatus(t('targets.form.stale'), true);
    return;
  }
  const text = t('targets.form.notSaved', {reason: reasonWords(answer)});
  const id = controlOf((answer.data && answer.data.param) || '');
  if (id) {
    showError(id, text);
    $(id).focus();
  }
  setFormStatus(text);
}

async function save() {
  const target = collect();
  if (!target) return;
  $('target-save').setAttribute('aria-disabled', 'true');
  try {
    const answer = await changeTargets('set', {target});
    if (!answer.ok) return showRefusal(answer);
    closeTargetForm(false);
    document.dispatchEvent(
        new CustomEvent('nivo:target-saved', {detail: {name: target.name}}));
  } finally {
    $('target-save').removeAttribute('aria-disabled');
  }
}

async function readCaFile() {
  const file = $('target-ca-file').files && $('target-ca-file').files[0];
  if (!file) return;
  const text = await pemFileText(file);
  if (text === null) {
    showError('target-ca-pem', t('targets.ca.tooLarge'));
    return;
  }
  $('target-ca-pem').value = text;
  showError('target-ca-pem', '');
}

// Sets up the form's controls once.
export function startTargetForm() {
  $('target-kind')
      .replaceChildren(...kTargetKinds.map(
          (k) => new Option(t(`targets.kind.${k.kind}.name`), k.kind)));
  $('target-kind').addEventListener('change', () => {
    clearErrors();
    renderSettings();
  });
  $('target-form').addEventListener('submit', (event) => {
    event.preventDefault();
    guarded(save)();
  });
  $('target-form').addEventListener('keydown', (event) => {
    if (event.key === 'Escape') closeTargetForm();
  });
  $('target-cancel').addEventListener('click', () => closeTargetForm());
  $('target-ca-file').addEventListener('change', guarded(readCaFile));
  // What was typed stays; the next save is made against the new revision.
  $('target-form-reload').addEventListener('click', guarded(async () => {
                                             const name =
                                                 editing && editing.name;
                                             await loadTargets();
                                             if (name)
                                               editing =
                                                   targetByName(name) || null;
                                             setFormStatus(
                                                 t('targets.form.reloaded'));
                                             $('target-save').focus();
                                           }));
}
