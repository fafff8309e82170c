// The form and the stored settings: filling it in from them, telling what
// was edited, and the request parameters made of it.

import {authChanged, authParam, refreshAuthView} from './auth_view.js';
import {refreshEnabledView} from './controls.js';
import {$, el} from './elements.js';
import {durationSeconds, isDuration, showDuration} from './duration_field.js';
import {byPort, encryption, setEncryption, storedEncryption} from './encryption.js';
import {oauthActive, state} from './form_state.js';
import {matchPreset, showPresetHelp} from './mail_service.js';
import {presetById} from './presets.js';
import {applyTranslations} from './i18n.js';
import {kTransportText, kTransportTextMembers} from './settings_fields.js';
import {clearFieldErrors, showCaInfo} from './views.js';
import {showDeviceZone} from './zone_note.js';

// Everything the administrator can change, to tell unsaved edits.
export function snapshot() {
  const values = {};
  for (const input of el.form.querySelectorAll('input, textarea, select.unit')) {
    if (input.type === 'file') continue;
    if (input.type === 'radio') {
      if (input.checked) values[input.name] = input.value;
    } else {
      values[input.id] =
          input.type === 'checkbox' ? input.checked : input.value;
    }
  }
  values.oauthOff = state.oauthOff;
  values.mailLanguage = el.mailLanguage.value;
  return JSON.stringify(values);
}

// Every control's value or check by id, to tell what changed meanwhile.
export function fieldValues() {
  const values = new Map();
  for (const input of el.form.querySelectorAll('input, select, textarea')) {
    if (input.type === 'file' || !input.id) continue;
    values.set(
        input.id,
        input.type === 'checkbox' || input.type === 'radio' ? input.checked :
                                                              input.value);
  }
  return values;
}

// Puts back each value of `typed` that differs from `sent`; true if any.
export function keepEdits(sent, typed) {
  let kept = false;
  for (const [id, value] of typed) {
    if (sent.get(id) === value) continue;
    const input = $(id);
    if (typeof value === 'boolean') {
      input.checked = value;
    } else {
      input.value = value;
    }
    kept = true;
  }
  if (kept) {
    showPresetHelp(presetById(el.preset.value));
    refreshAuthView();
    refreshEnabledView();
  }
  return kept;
}

export function isDirty() {
  return state.loaded !== null && snapshot() !== state.clean;
}

export function fillForm(data) {
  state.loaded = data;
  state.oauthOff = false;
  const info = data.smtp_info || {};
  const auth = data.smtp_auth || {};
  const mail = Array.isArray(data.mail) ? data.mail : [];
  el.enableMail.checked = Boolean(data.enable_mail);
  el.server.value = info.server || '';
  el.port.value = info.port === undefined ? '' : String(info.port);
  el.authEnable.checked = Boolean(auth.enable) && !data.enable_oauth;
  el.authUser.value = auth.user || '';
  el.authPass.value = '';
  el.mail1.value = mail[0] || '';
  el.mail2.value = mail[1] || '';
  el.subjectPrefix.value = data.subject_prefix || '';
  el.senderName.value = data.sender_name || '';
  el.senderMail.value = data.sender_mail || '';
  el.welcomeMail.checked = Boolean(data.send_welcome_mail);
  el.preset.value = '';
  matchPreset();
}

export function fillTransport(data) {
  state.transport = data;
  el.advanced.hidden = data === null;
  applyTranslations(el.advanced);
  showDeviceZone(data && data.time_zone);
  const info = (state.loaded && state.loaded.smtp_info) || {};
  setEncryption(storedEncryption(
      Boolean(info.ssl), info.port, data ? data.smtp_tls_mode : ''));
  if (!data) return;
  for (const [key, member] of Object.entries(kTransportText)) {
    el[key].closest('.field').hidden = !(member in data);
    if (isDuration(el[key])) {
      showDuration(el[key], data[member]);
    } else {
      el[key].value = String(data[member] ?? '');
    }
  }
  el.allowPlain.checked = Boolean(data.smtp_allow_plain_login);
  el.mailLanguage.closest('.field').hidden = !('notify_language' in data);
  el.mailLanguage.value = data.notify_language || 'en';
  el.caPem.value = '';
  el.caFile.value = '';
  showCaInfo(data.ca_cert);
}

export function settled() {
  clearFieldErrors();
  refreshAuthView();
  refreshEnabledView();
  state.clean = snapshot();
}

function smtpInfo() {
  return {
    server: el.server.value,
    port: Number(el.port.value),
    ssl: encryption() !== 'none'
  };
}

export function saveParams() {
  const params = {enable_mail: el.enableMail.checked};
  // OAuth stays on unless the administrator switched it off: leaving it
  // out would make the device revoke the token.
  if (oauthActive()) params.enable_oauth = true;
  if (!params.enable_mail) return params;
  params.smtp_info = smtpInfo();
  params.mail = [el.mail1.value, el.mail2.value];
  params.send_welcome_mail = el.welcomeMail.checked;
  params.sender_name = el.senderName.value;
  params.sender_mail = el.senderMail.value;
  params.subject_prefix = el.subjectPrefix.value;
  if (authChanged()) params.smtp_auth = authParam();
  return params;
}

// The Transport members that differ from what was loaded.
export function transportChanges() {
  const stored = state.transport;
  if (!stored) return {};
  const changes = {};
  for (const [key, member] of Object.entries(kTransportText)) {
    if (!(member in stored)) continue;
    const value = kTransportTextMembers.includes(member) ? el[key].value.trim() :
        isDuration(el[key]) ? durationSeconds(el[key]) :
                              Number(el[key].value);
    if (value !== stored[member]) changes[member] = value;
  }
  if (el.allowPlain.checked !== Boolean(stored.smtp_allow_plain_login)) {
    changes.smtp_allow_plain_login = el.allowPlain.checked;
  }
  if ('notify_language' in stored &&
      el.mailLanguage.value !== stored.notify_language) {
    changes.notify_language = el.mailLanguage.value;
  }
  const chosen = encryption();
  const port = Number(el.port.value);
  const follows = stored.smtp_tls_mode === '' && byPort(port) === chosen;
  if (chosen !== 'none' && chosen !== stored.smtp_tls_mode && !follows) {
    changes.smtp_tls_mode = chosen;
  }
  return changes;
}

export function testParams() {
  const params = {
    smtp_info: smtpInfo(),
    mail: [el.mail1.value, el.mail2.value],
    subject_prefix: el.subjectPrefix.value,
  };
  if (authChanged()) params.smtp_auth = authParam();
  return params;
}
