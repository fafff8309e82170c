// Mail-notification settings page.
//
// Talks only to the host it was served from (api.js). Texts that come from
// the device (settings, server errors, event messages) are placed with
// textContent, never parsed as markup.
//
// A save is refused when the stored settings changed since this page read
// them (another tab, another administrator): right before it stores
// anything, the page reads the settings again and compares them, and the
// Transport API's revision (a hash of every stored mail setting) with what
// it loaded; the Transport set itself carries that revision too.

import {announce, callApi, formatTime, readJson, session, SessionEnded, setSessionEndedHandler} from './api.js';
import {loadEvents} from './events.js';
import {kPresets, kSesRegions, kUsualPort, presetById, presetForServer, presetServer} from './presets.js';
import {rules} from './rules.js';
import {hideMailStatus, refreshMailStatus, startMailStatus} from './status.js';
import {describeSendFailure} from './wording.js';

const kConfApi = 'NIVO.Core.Notification.Mail.Conf';
const kMailApi = 'NIVO.Core.Notification.Mail';
const kTransportApi = 'NIVO.Core.Notification.Mail.Transport';
const kTransportChanged = 4602;

// ---------------------------------------------------------------------
// Elements and state.

const $ = (id) => document.getElementById(id);
const el = {
  loading: $('loading'),
  logout: $('logout'),
  login: $('login'),
  loginForm: $('login-form'),
  loginSecret: $('login-secret'),
  loginSecretLabel: $('login-secret-label'),
  loginError: $('login-error'),
  loginSubmit: $('login-submit'),
  settings: $('settings'),
  form: $('settings-form'),
  enableMail: $('enable-mail'),
  mailSettings: $('mail-settings'),
  preset: $('preset'),
  presetHelp: $('preset-help'),
  regionField: $('region-field'),
  region: $('region'),
  server: $('server'),
  port: $('port'),
  plainWarning: $('plain-warning'),
  oauthPanel: $('oauth-panel'),
  oauthState: $('oauth-state'),
  oauthToggle: $('oauth-toggle'),
  passwordAuth: $('password-auth'),
  authEnable: $('auth-enable'),
  authFields: $('auth-fields'),
  authUser: $('auth-user'),
  authPass: $('auth-pass'),
  authPassHint: $('auth-pass-hint'),
  mail1: $('mail1'),
  mail2: $('mail2'),
  subjectPrefix: $('subject-prefix'),
  senderName: $('sender-name'),
  senderMail: $('sender-mail'),
  welcomeMail: $('welcome-mail'),
  advanced: $('advanced'),
  caInfo: $('ca-info'),
  caPem: $('ca-pem'),
  caFile: $('ca-file'),
  caStore: $('ca-store'),
  caRemove: $('ca-remove'),
  heloName: $('helo-name'),
  connectTimeout: $('connect-timeout'),
  sendTimeout: $('send-timeout'),
  allowPlain: $('allow-plain'),
  retryFirst: $('retry-first'),
  retryMax: $('retry-max'),
  giveUp: $('give-up'),
  limit: $('limit'),
  limitWindow: $('limit-window'),
  keep: $('keep'),
  save: $('save'),
  sendTest: $('send-test'),
  reset: $('reset'),
  status: $('form-status'),
  conflict: $('conflict'),
  reload: $('reload'),
  events: $('events'),
  switchOff: $('switch-off'),
  switchOffText: $('switch-off-text'),
  switchOffCancel: $('switch-off-cancel'),
  switchOffConfirm: $('switch-off-confirm'),
};

// Transport settings shown as text fields: form key -> API member.
const kTransportText = {
  heloName: 'smtp_helo_name',
  connectTimeout: 'smtp_connect_timeout',
  sendTimeout: 'smtp_timeout',
  retryFirst: 'notify_retry_first',
  retryMax: 'notify_retry_max',
  giveUp: 'notify_give_up',
  limit: 'notify_limit',
  limitWindow: 'notify_limit_window',
  keep: 'notify_keep',
};
const kTransportFields = Object.keys(kTransportText);

// Fields with a rule, in page order (the first fault gets the focus).
const kChecked = [
  'server',
  'port',
  'authUser',
  'authPass',
  'mail1',
  'mail2',
  'subjectPrefix',
  'senderName',
  'senderMail',
  ...kTransportFields,
];
const ruleOf = {
  authUser: 'user',
  authPass: 'pass'
};
const kTestFields = [
  'server', 'port', 'mail1', 'mail2', 'subjectPrefix', 'authUser', 'authPass'
];
const kMailFields = kTestFields.concat(['senderName', 'senderMail']);

const state = {
  loaded: null,     // the last Conf/get answer
  transport: null,  // the last Transport/get answer; null without the API
  oauthOff: false,  // the administrator asked to switch OAuth off
  busy: false,
  left: new Set(),  // fields the administrator has left once
  clean: '',        // the form as loaded, to tell unsaved edits
};

// ---------------------------------------------------------------------
// Views.

// One line telling which request failed and why, for the status line.
function describeFailure(what, result) {
  switch (result.code) {
    case 4600:
      return `${what}: the device refused one of the values (error 4600). ` +
          'Your entries are kept; check them and try again.';
    case 4601:
      return `${what}: the device could not read or store its settings ` +
          '(error 4601).';
    case 4630:
      return `${what}: the device reported an unknown error (error 4630).`;
    case 0:
      return `${what}: the device cannot be reached. ` +
          'Check the connection and try again.';
    case 403:
      return `${what}: the request was refused as cross-site (error 403). ` +
          'Reload the page.';
    case 413:
      return `${what}: the request was too large (error 413).`;
    default:
      return `${what} (error ${result.code}).`;
  }
}

function setStatus(text, kind) {
  el.status.textContent = text;
  el.status.className = 'message' + (kind ? ' ' + kind : '');
  el.conflict.hidden = true;
}

function showLogin(message) {
  session.csrf = '';
  showKeyProblem(null);
  el.loading.hidden = true;
  el.settings.hidden = true;
  el.events.hidden = true;
  el.logout.hidden = true;
  el.login.hidden = false;
  hideMailStatus();
  el.loginError.textContent = message || '';
  el.loginSecret.value = '';
  el.loginSecret.focus();
  announce('nivo:signed-out');
}
setSessionEndedHandler(showLogin);

function showSettings() {
  el.loading.hidden = true;
  el.login.hidden = true;
  el.settings.hidden = false;
  el.events.hidden = false;
  el.logout.hidden = false;
}

function fieldError(key) {
  return $(el[key].id + '-error');
}

function showFieldError(key, fault) {
  const input = el[key];
  if (fault) {
    input.setAttribute('aria-invalid', 'true');
    fieldError(key).textContent = fault.text;
  } else {
    input.removeAttribute('aria-invalid');
    fieldError(key).textContent = '';
  }
}

function clearFieldErrors() {
  for (const key of kChecked) showFieldError(key, null);
  showCaError('');
  state.left.clear();
}

// ---------------------------------------------------------------------
// Encryption and provider presets.

function encryption() {
  const checked = el.form.querySelector('input[name="encryption"]:checked');
  return checked ? checked.value : 'none';
}

function setEncryption(value) {
  for (const radio of el.form.querySelectorAll('input[name="encryption"]')) {
    radio.checked = radio.value === value;
  }
}

// What a stored "smtp_tls_mode" of "" means: the port decides.
const byPort = (port) => (Number(port) === 465 ? 'implicit' : 'starttls');

function storedEncryption(ssl, port, tlsMode) {
  if (!ssl) return 'none';
  return tlsMode === 'starttls' || tlsMode === 'implicit' ? tlsMode :
                                                            byPort(port);
}

function isLoopback(server) {
  return /^(localhost|127(\.[0-9]{1,3}){3}|::1|\[::1\])$/i.test(server);
}

function refreshPlainWarning() {
  const passwordLogin = el.authEnable.checked && !oauthActive();
  if (!el.enableMail.checked || encryption() !== 'none' || !passwordLogin ||
      isLoopback(el.server.value)) {
    el.plainWarning.textContent = '';
    return;
  }
  el.plainWarning.textContent = el.allowPlain.checked ?
      'Warning: without encryption the password travels readable to ' +
          'anyone on the way, unless the server offers STARTTLS.' :
      'Warning: without encryption the password would travel readable. ' +
          'The device refuses such a login unless the server offers ' +
          'STARTTLS; choose STARTTLS or SSL/TLS.';
}

function showPresetHelp(preset) {
  el.presetHelp.textContent = preset ?
      preset.help :
      'Choose your mail service to fill in server, port and encryption.';
  el.regionField.hidden = !preset || preset.id !== 'ses';
}

function applyPreset() {
  const preset = presetById(el.preset.value);
  showPresetHelp(preset);
  if (!preset) return;
  el.server.value = presetServer(preset, el.region.value);
  el.port.value = String(preset.port);
  setEncryption(preset.encryption);
  if (!oauthActive()) {
    el.authEnable.checked = true;
    if (preset.user) el.authUser.value = preset.user;
  }
  for (const key of ['server', 'port', 'authUser']) checkField(key, false);
  refreshAuthView();
  refreshPlainWarning();
}

function matchPreset() {
  const match = presetForServer(el.server.value);
  const current = presetById(el.preset.value);
  // Gmail and Workspace share a server: keep the one chosen.
  if (match && current && current.server === match.preset.server) return;
  el.preset.value = match ? match.preset.id : '';
  if (match && match.region) el.region.value = match.region;
  showPresetHelp(match ? match.preset : null);
}

// ---------------------------------------------------------------------
// Authentication as the form shows it.

function oauthActive() {
  return Boolean(state.loaded && state.loaded.enable_oauth && !state.oauthOff);
}

// True when the administrator changed the authentication, so the request
// must carry smtp_auth (and with it the password). Unchanged, the device
// keeps the stored login and password, which the page never sees.
function authChanged() {
  if (!state.loaded) return false;
  if (state.loaded.enable_oauth) return state.oauthOff;
  const stored = state.loaded.smtp_auth || {};
  const on = el.authEnable.checked;
  if (on !== Boolean(stored.enable)) return true;
  return on &&
      (el.authUser.value !== (stored.user || '') || el.authPass.value !== '');
}

function authParam() {
  if (!el.authEnable.checked) return {enable: false};
  return {enable: true, user: el.authUser.value, pass: el.authPass.value};
}

function refreshAuthView() {
  const loaded = state.loaded || {};
  const user = (loaded.smtp_auth && loaded.smtp_auth.user) || '';
  el.oauthPanel.hidden = !loaded.enable_oauth;
  if (loaded.enable_oauth) {
    if (state.oauthOff) {
      el.oauthState.textContent =
          'OAuth sign-in will be switched off when you save. This gives the ' +
          'token back to the provider; choose a login below or none.';
      el.oauthToggle.textContent = 'Keep OAuth on';
    } else {
      el.oauthState.textContent = 'Signed in with OAuth' +
          (user ? ` as ${user}` : '') +
          '. The provider\'s token is used to send mail.';
      el.oauthToggle.textContent = 'Switch off OAuth';
    }
  }
  el.passwordAuth.hidden = oauthActive();
  const on = el.authEnable.checked;
  el.authUser.disabled = !on;
  el.authPass.disabled = !on;
  el.authFields.classList.toggle('off', !on);
  const storedOn = Boolean(loaded.smtp_auth && loaded.smtp_auth.enable) &&
      !loaded.enable_oauth;
  if (!on) {
    el.authPassHint.textContent = '';
  } else if (storedOn && !authChanged()) {
    el.authPassHint.textContent = 'Leave empty to keep the stored password.';
  } else if (storedOn) {
    el.authPassHint.textContent =
        'Type the password again: the login has changed.';
  } else {
    el.authPassHint.textContent =
        'The password, app password or API key the provider gave you.';
  }
  refreshPlainWarning();
}

function refreshEnabledView() {
  const on = el.enableMail.checked;
  for (const fieldset of el.mailSettings.querySelectorAll('fieldset')) {
    if (fieldset.parentElement === el.mailSettings) fieldset.disabled = !on;
  }
  el.mailSettings.classList.toggle('off', !on);
  el.sendTest.disabled = !on;
  // Busy buttons stay focusable, so keyboard focus is not lost meanwhile.
  for (const button of [el.save, el.sendTest, el.caStore, el.caRemove]) {
    button.setAttribute('aria-disabled', state.busy ? 'true' : 'false');
  }
  refreshPlainWarning();
}

// ---------------------------------------------------------------------
// Validation.

function isInUse(key) {
  if (key === 'authUser' || key === 'authPass') {
    return authChanged() && el.authEnable.checked;
  }
  if (kTransportFields.includes(key)) return state.transport !== null;
  return true;
}

// Checks one field; shows only early faults unless `all` (or the field has
// been left once). Returns the fault, shown or not.
function checkField(key, all) {
  if (!isInUse(key)) {
    showFieldError(key, null);
    return null;
  }
  const fault = rules[ruleOf[key] || key](el[key].value);
  const show = fault && (all || fault.early || state.left.has(key));
  showFieldError(key, show ? fault : null);
  return fault;
}

// Brings a field and its label into view (on a phone the label sits above
// the field, off screen otherwise) and gives it the focus.
function focusField(input) {
  if (el.advanced.contains(input)) el.advanced.open = true;
  const box = input.closest('.field') || input;
  box.scrollIntoView({block: 'start'});
  input.focus({preventScroll: true});
}

// Checks the named fields, marks every fault, focuses the first one.
function checkFields(keys) {
  let first = null;
  for (const key of kChecked) {
    if (!keys.includes(key)) continue;
    if (checkField(key, true) && !first) first = key;
  }
  if (first) focusField(el[first]);
  return first === null;
}

// ---------------------------------------------------------------------
// Settings.

// Everything the administrator can change, to tell unsaved edits.
function snapshot() {
  const values = {};
  for (const input of el.form.querySelectorAll('input, textarea')) {
    if (input.type === 'file') continue;
    if (input.type === 'radio') {
      if (input.checked) values[input.name] = input.value;
    } else {
      values[input.id] =
          input.type === 'checkbox' ? input.checked : input.value;
    }
  }
  values.oauthOff = state.oauthOff;
  return JSON.stringify(values);
}

// Every control's value or check by id, to tell what changed meanwhile.
function fieldValues() {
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
function keepEdits(sent, typed) {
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

function isDirty() {
  return state.loaded !== null && snapshot() !== state.clean;
}

function fillForm(data) {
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

function fillTransport(data) {
  state.transport = data;
  el.advanced.hidden = data === null;
  const info = (state.loaded && state.loaded.smtp_info) || {};
  setEncryption(storedEncryption(
      Boolean(info.ssl), info.port, data ? data.smtp_tls_mode : ''));
  if (!data) return;
  for (const [key, member] of Object.entries(kTransportText)) {
    el[key].value = String(data[member] ?? '');
  }
  el.allowPlain.checked = Boolean(data.smtp_allow_plain_login);
  el.caPem.value = '';
  el.caFile.value = '';
  showCaInfo(data.ca_cert);
}

function settled() {
  clearFieldErrors();
  refreshAuthView();
  refreshEnabledView();
  state.clean = snapshot();
}

async function readStored() {
  const conf = await callApi(kConfApi, 'get', {});
  if (!conf.ok) return {failure: conf};
  const transport = await callApi(kTransportApi, 'get', {});
  // A device without the delivery module has no Transport API (404).
  return {
    conf: conf.data || {},
    transport: transport.ok ? transport.data : null
  };
}

// Shows the stored settings. With `sent` (fieldValues() as a save sent
// them), what was typed since stays in the form. Resolves false when the
// settings cannot be read, else {kept}: true when typed values stayed.
async function loadSettings(sent = null) {
  const stored = await readStored();
  if (stored.failure) {
    setStatus(
        describeFailure('Reading the settings failed', stored.failure),
        'error');
    return false;
  }
  const typed = fieldValues();
  fillForm(stored.conf);
  fillTransport(stored.transport);
  settled();
  return {kept: sent !== null && keepEdits(sent, typed)};
}

function smtpInfo() {
  return {
    server: el.server.value,
    port: Number(el.port.value),
    ssl: encryption() !== 'none'
  };
}

function saveParams() {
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
function transportChanges() {
  const stored = state.transport;
  if (!stored) return {};
  const changes = {};
  for (const [key, member] of Object.entries(kTransportText)) {
    const value =
        member === 'smtp_helo_name' ? el[key].value : Number(el[key].value);
    if (value !== stored[member]) changes[member] = value;
  }
  if (el.allowPlain.checked !== Boolean(stored.smtp_allow_plain_login)) {
    changes.smtp_allow_plain_login = el.allowPlain.checked;
  }
  const chosen = encryption();
  const port = Number(el.port.value);
  const follows = stored.smtp_tls_mode === '' && byPort(port) === chosen;
  if (chosen !== 'none' && chosen !== stored.smtp_tls_mode && !follows) {
    changes.smtp_tls_mode = chosen;
  }
  return changes;
}

function testParams() {
  const params = {
    smtp_info: smtpInfo(),
    mail: [el.mail1.value, el.mail2.value],
    subject_prefix: el.subjectPrefix.value,
  };
  if (authChanged()) params.smtp_auth = authParam();
  return params;
}

function setBusy(busy, button, label) {
  state.busy = busy;
  el.form.setAttribute('aria-busy', busy ? 'true' : 'false');
  if (button) {
    if (busy) {
      button.dataset.label = button.textContent;
      button.textContent = label;
      button.classList.add('working');
    } else {
      button.textContent = button.dataset.label || button.textContent;
      button.classList.remove('working');
    }
  }
  refreshEnabledView();
}

function notLoaded() {
  setStatus(
      'The settings have not been read yet. Reload the page to try again.',
      'error');
}

function showConflict() {
  setStatus(
      'Not saved: the settings changed elsewhere (another tab or ' +
          'administrator) since this page loaded them. Reload to see ' +
          'them; your entries here are kept until you do.',
      'error');
  el.conflict.hidden = false;
}

// True when the stored settings are still those this page loaded.
async function storedUnchanged() {
  const stored = await readStored();
  if (stored.failure) return null;
  const same = JSON.stringify(stored.conf) === JSON.stringify(state.loaded) &&
      (stored.transport === null || state.transport === null ||
       stored.transport.revision === state.transport.revision);
  return same;
}

// Asks before notification mail goes off, since that clears the stored
// server and recipients. Resolves true to go on.
function confirmSwitchOff() {
  const stored = state.loaded;
  if (el.enableMail.checked || !stored.enable_mail) {
    return Promise.resolve(true);
  }
  const server = (stored.smtp_info && stored.smtp_info.server) || '';
  const mail = (stored.mail || []).filter((m) => m !== '');
  el.switchOffText.textContent =
      `Saving with notification mail off clears the stored SMTP server ` +
      `(${server}) and the recipients (${mail.join(' and ')}): you will ` +
      'have to type them again to switch it back on. ' +
      (stored.send_welcome_mail ?
           'The welcome mail to new users goes off as well. ' :
           '') +
      'The sender, subject prefix and login stay stored.';
  return new Promise((resolve) => {
    const done = (answer) => {
      el.switchOffConfirm.onclick = null;
      el.switchOffCancel.onclick = null;
      el.switchOff.onclose = null;
      if (el.switchOff.open) el.switchOff.close();
      resolve(answer);
    };
    el.switchOffConfirm.onclick = () => done(true);
    el.switchOffCancel.onclick = () => done(false);
    el.switchOff.onclose = () => done(false);  // Escape
    el.switchOff.showModal();
    el.switchOffCancel.focus();
  });
}

async function save() {
  if (state.busy) return;
  if (!state.loaded) return notLoaded();
  const keys =
      (el.enableMail.checked ? kMailFields : []).concat(kTransportFields);
  if (!checkFields(keys)) {
    setStatus('Not saved: correct the marked fields first.', 'error');
    return;
  }
  if (!(await confirmSwitchOff())) {
    setStatus('Not saved: notification mail stays on.', '');
    el.enableMail.focus();
    return;
  }
  setBusy(true, el.save, 'Saving…');
  setStatus('Saving…', 'working');
  try {
    const unchanged = await storedUnchanged();
    if (unchanged === false) return showConflict();
    // Both requests are made of the form as it is now.
    const sent = fieldValues();
    const params = saveParams();
    const changes = transportChanges();
    const transportStored = Object.keys(changes).length > 0;
    if (transportStored) {
      changes.revision = state.transport.revision;
      const result = await callApi(kTransportApi, 'set', changes);
      if (!result.ok && result.code === kTransportChanged) {
        return showConflict();
      }
      if (!result.ok) return showTransportRefusal(result);
      // Stored now: a save again after the Conf set below failed is not
      // based on old settings, and sends these values no more.
      state.transport = result.data;
    }
    const result = await callApi(kConfApi, 'set', params);
    if (!result.ok) {
      setStatus(
          describeFailure('Saving the settings failed', result) +
              (transportStored ?
                   ' The advanced settings were stored, the rest was not.' :
                   ''),
          'error');
      return;
    }
    // What was typed while the requests ran is not in them: it stays in
    // the form instead of being replaced by the stored settings.
    const loaded = await loadSettings(sent);
    if (loaded) {
      setStatus(
          loaded.kept ? 'Settings saved. What you changed while it was ' +
                  'saving is kept in the form but not saved yet.' :
                        'Settings saved.',
          'ok');
    }
    announce('nivo:settings-saved');
    loadEvents();
    refreshMailStatus();
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  } finally {
    setBusy(false, el.save);
  }
}

// A Transport value the device refused: mark its field.
function showTransportRefusal(result) {
  const param = result.data && result.data.param;
  const key =
      Object.keys(kTransportText).find((k) => kTransportText[k] === param);
  if (result.code === 4600 && key) {
    showFieldError(
        key, {text: `The device refused this: ${result.data.reason}.`});
    focusField(el[key]);
  }
  setStatus(describeFailure('Saving the settings failed', result), 'error');
}

async function sendTest() {
  if (state.busy) return;
  if (!state.loaded) return notLoaded();
  if (!checkFields(kTestFields)) {
    setStatus('No test mail sent: correct the marked fields first.', 'error');
    return;
  }
  const recipients = [el.mail1.value, el.mail2.value].filter((m) => m !== '');
  setBusy(true, el.sendTest, 'Sending…');
  setStatus('Sending a test mail…', 'working');
  try {
    const result = await callApi(kMailApi, 'send_test', testParams());
    const notes = [];
    if (el.senderName.value !== (state.loaded.sender_name || '') ||
        el.senderMail.value !== (state.loaded.sender_mail || '')) {
      notes.push('It used the saved sender; save to use the new one.');
    }
    if (Object.keys(transportChanges()).length) {
      notes.push(
          'It used the saved encryption mode and advanced settings; save ' +
          'to use the new ones.');
    }
    if (result.ok) {
      setStatus(
          [`Test mail sent to ${recipients.join(' and ')}.`, ...notes].join(
              ' '),
          'ok');
    } else if (
        result.data && typeof result.data.err_msg === 'string' &&
        result.data.err_msg !== '') {
      setStatus(
          [describeSendFailure(result.data.err_msg, recipients), ...notes].join(
              ' '),
          'error');
    } else {
      setStatus(describeFailure('The test mail was not sent', result), 'error');
    }
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  } finally {
    setBusy(false, el.sendTest);
  }
}

function resetForm() {
  if (!state.loaded) return;
  fillForm(state.loaded);
  fillTransport(state.transport);
  settled();
  setStatus(
      'Your changes were discarded; the form shows the stored settings.', '');
}

async function reloadStored() {
  try {
    if (await loadSettings()) {
      setStatus('The stored settings were loaded again.', 'ok');
      el.enableMail.focus();
    }
    loadEvents();
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  }
}

// ---------------------------------------------------------------------
// The CA certificate of a private server.

function showCaError(text) {
  $('ca-pem-error').textContent = text;
  if (text) {
    el.caPem.setAttribute('aria-invalid', 'true');
  } else {
    el.caPem.removeAttribute('aria-invalid');
  }
}

function showCaInfo(ca) {
  el.caRemove.hidden = !ca;
  if (!ca) {
    el.caInfo.textContent =
        'No CA certificate stored: the system\'s CAs check the server.';
  } else if (ca.error) {
    el.caInfo.textContent =
        `The stored CA certificate cannot be used: ${ca.error}.`;
  } else {
    const more = ca.count > 1 ? ` and ${ca.count - 1} more` : '';
    el.caInfo.textContent = `Stored CA certificate: ${ca.subject}${more}, ` +
        `valid until ${formatTime(ca.not_after)}.`;
  }
}

// Stores the certificate `pem`, or removes the stored one (`remove`); an
// empty box is no certificate to store, and removes nothing.
async function storeCa(pem, remove = false) {
  if (state.busy || !state.transport) return;
  if (!remove && pem.trim() === '') {
    showCaError('Paste a certificate first, or choose its file.');
    el.caPem.focus();
    return;
  }
  setBusy(true, pem ? el.caStore : el.caRemove, pem ? 'Storing…' : 'Removing…');
  try {
    const result = await callApi(
        kTransportApi, 'set',
        {ca_cert: pem, revision: state.transport.revision});
    if (result.ok) {
      const dirty = isDirty();
      state.transport = result.data;
      showCaInfo(result.data.ca_cert);
      el.caPem.value = '';
      el.caFile.value = '';
      showCaError('');
      if (!dirty) state.clean = snapshot();
      setStatus(
          pem ? 'CA certificate stored.' : 'CA certificate removed.', 'ok');
      // The Remove button that had the focus is hidden now.
      if (!pem) el.caPem.focus();
      loadEvents();
    } else if (result.code === kTransportChanged) {
      showConflict();
    } else if (result.code === 4600 && result.data && result.data.reason) {
      showCaError(`Not stored: ${result.data.reason}.`);
      el.caPem.focus();
    } else {
      setStatus(
          describeFailure('Storing the certificate failed', result), 'error');
    }
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  } finally {
    setBusy(false, pem ? el.caStore : el.caRemove);
  }
}

async function readCaFile() {
  const file = el.caFile.files && el.caFile.files[0];
  if (!file) return;
  if (file.size > 60000) {
    showCaError('That file is too large for a certificate.');
    return;
  }
  el.caPem.value = await file.text();
  showCaError('');
}

// ---------------------------------------------------------------------
// Sign-in.

function loginKind() {
  return el.loginForm.querySelector('input[name="login-kind"]:checked').value;
}

async function login() {
  const kind = loginKind();
  const secret = el.loginSecret.value;
  const what = kind === 'token' ? 'token' : 'password';
  if (secret === '') {
    el.loginError.textContent = `Enter the admin ${what}.`;
    el.loginSecret.focus();
    return;
  }
  el.loginSubmit.disabled = true;
  el.loginError.textContent = '';
  try {
    let response;
    try {
      response = await fetch('/webapi/login', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({[kind]: secret}),
        credentials: 'same-origin',
        cache: 'no-store',
      });
    } catch (e) {
      el.loginError.textContent = 'The device cannot be reached.';
      return;
    }
    const body = await readJson(response);
    if (response.ok && body && body.success && body.data) {
      el.loginSecret.value = '';
      await enter(body.data.csrf_token);
      return;
    }
    if (response.status === 401) {
      el.loginError.textContent = `That ${what} is not right.`;
    } else if (response.status === 429) {
      el.loginError.textContent =
          'Too many attempts. Wait a minute, then try again.';
    } else {
      el.loginError.textContent = `Sign-in failed (error ${response.status}).`;
    }
    el.loginSecret.select();
    el.loginSecret.focus();
  } finally {
    el.loginSubmit.disabled = false;
  }
}

// The host reports a settings key that is missing or does not decrypt the
// stored secrets; until it is restored, a saved password cannot be used.
function showKeyProblem(problem) {
  const banner = document.getElementById('key-problem');
  banner.textContent = problem ?
      `The stored passwords cannot be read: ${problem}. Restore the key ` +
          'with "nivo-webapi key import" before saving new ones.' :
      '';
  banner.hidden = !problem;
}

async function readKeyProblem() {
  try {
    const response = await fetch(
        '/webapi/session', {credentials: 'same-origin', cache: 'no-store'});
    const body = await readJson(response);
    if (response.ok && body && body.success && body.data) {
      showKeyProblem(body.data.settings_key_problem);
    }
  } catch (e) {
    // The banner stays as it was; the settings load reports the host.
  }
}

async function enter(csrf, keyProblem) {
  session.csrf = csrf || '';
  if (keyProblem === undefined) {
    readKeyProblem();
  } else {
    showKeyProblem(keyProblem);
  }
  try {
    if (state.loaded) {
      // Signed in again after the session ended: what was typed stays.
      showSettings();
      setStatus(
          'Signed in again. Your entries are kept; save or send them again.',
          '');
    } else {
      // The form shows once it holds the stored settings: nothing typed
      // into it before would be kept.
      el.login.hidden = true;
      el.loading.hidden = false;
      setStatus('', '');
      await loadSettings();
      showSettings();
    }
    el.enableMail.focus();
    announce('nivo:signed-in');
    await Promise.all([loadEvents(), startMailStatus()]);
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  }
}

async function logout() {
  try {
    await fetch('/webapi/logout', {
      method: 'POST',
      headers: {'X-CSRF-Token': session.csrf},
      credentials: 'same-origin',
    });
  } catch (e) {
    // Signed out locally all the same; the session ends on its own.
  }
  state.loaded = null;
  state.transport = null;
  // No password typed before leaving stays in the page for whoever comes
  // next (the form itself is read afresh at the next sign-in).
  for (const input of document.querySelectorAll('input[type="password"]')) {
    input.value = '';
  }
  showLogin('Signed out.');
}

async function start() {
  let response = null;
  try {
    response = await fetch(
        '/webapi/session', {credentials: 'same-origin', cache: 'no-store'});
  } catch (e) {
    showLogin('The device cannot be reached.');
    return;
  }
  const body = await readJson(response);
  if (response.ok && body && body.success && body.data) {
    await enter(body.data.csrf_token, body.data.settings_key_problem);
  } else {
    showLogin('');
  }
}

// ---------------------------------------------------------------------
// Wiring.

for (const preset of kPresets) {
  el.preset.append(new Option(preset.name, preset.id));
}
for (const region of kSesRegions) el.region.append(new Option(region, region));

el.loginForm.addEventListener('submit', (event) => {
  event.preventDefault();
  login();
});
for (const radio of el.loginForm.querySelectorAll('input[name="login-kind"]')) {
  radio.addEventListener('change', () => {
    const token = loginKind() === 'token';
    el.loginSecretLabel.textContent = token ? 'Admin token' : 'Admin password';
    $('login-secret-help').textContent = token ?
        'The device wrote it, once, to the file webapi-admin.token in its ' +
            'state folder when it first started.' :
        'The password set with "nivo-webapi passwd" on the device.';
    el.loginError.textContent = '';
  });
}
el.logout.addEventListener('click', logout);

el.form.addEventListener('submit', (event) => {
  event.preventDefault();
  save();
});
el.sendTest.addEventListener('click', sendTest);
el.reset.addEventListener('click', resetForm);
el.reload.addEventListener('click', reloadStored);
$('events-refresh').addEventListener('click', loadEvents);
el.preset.addEventListener('change', applyPreset);
el.region.addEventListener('change', applyPreset);
for (const radio of el.form.querySelectorAll('input[name="encryption"]')) {
  radio.addEventListener('change', () => {
    // A usual port follows the encryption; a port of the administrator's own
    // choosing stays.
    const port = Number(el.port.value);
    if (el.port.value === '' || [25, 465, 587].includes(port)) {
      el.port.value = String(kUsualPort[encryption()]);
      checkField('port', false);
    }
    refreshPlainWarning();
  });
}
el.allowPlain.addEventListener('change', refreshPlainWarning);
el.caFile.addEventListener('change', readCaFile);
el.caStore.addEventListener('click', () => storeCa(el.caPem.value));
el.caRemove.addEventListener('click', () => storeCa('', true));
el.caPem.addEventListener('input', () => showCaError(''));

for (const key of kChecked) {
  el[key].addEventListener('input', () => {
    if (key === 'authUser' || key === 'authPass') refreshAuthView();
    if (key === 'server') {
      matchPreset();
      refreshPlainWarning();
    }
    checkField(key, false);
    if (key === 'authUser') checkField('authPass', false);
  });
  el[key].addEventListener('blur', () => {
    if (el[key].value !== '' || state.left.has(key)) state.left.add(key);
    checkAfterPointer(key);
  });
}

// A field left by pressing a button is checked once the button has its
// click: an error line that appears or goes on blur moves the buttons below
// it, and a click whose press and release land on different places is lost.
let pointerHeld = false;
const leftWhileHeld = new Set();
function checkAfterPointer(key) {
  if (pointerHeld) {
    leftWhileHeld.add(key);
  } else {
    checkField(key, false);
  }
}
document.addEventListener('pointerdown', () => {
  pointerHeld = true;
}, true);
document.addEventListener('pointerup', () => {
  pointerHeld = false;
  setTimeout(() => {
    for (const key of leftWhileHeld) checkField(key, false);
    leftWhileHeld.clear();
  }, 0);
}, true);
el.enableMail.addEventListener('change', () => {
  refreshEnabledView();
  if (el.enableMail.checked) setStatus('', '');
});
el.authEnable.addEventListener('change', () => {
  refreshAuthView();
  checkField('authUser', false);
  checkField('authPass', false);
});
el.oauthToggle.addEventListener('click', () => {
  state.oauthOff = !state.oauthOff;
  el.authEnable.checked = false;
  el.authPass.value = '';
  showFieldError('authUser', null);
  showFieldError('authPass', null);
  refreshAuthView();
});
// Leaving with unsaved edits asks first.
window.addEventListener('beforeunload', (event) => {
  if (!isDirty()) return;
  event.preventDefault();
  event.returnValue = '';
});

// The OAuth sign-in (oauth.js) changed the stored login: take that over,
// so that saving keeps OAuth on, or no longer does.
document.addEventListener('nivo:oauth-changed', async () => {
  const result = await callApi(kConfApi, 'get', {}).catch(() => null);
  if (!result || !result.ok || !state.loaded) return;
  state.loaded.enable_oauth = Boolean(result.data.enable_oauth);
  state.loaded.smtp_auth = result.data.smtp_auth;
  state.oauthOff = false;
  // This tab made the change: a save from it is not based on old settings.
  const transport = await callApi(kTransportApi, 'get', {}).catch(() => null);
  if (state.transport && transport && transport.ok) {
    state.transport.revision = transport.data.revision;
  }
  refreshAuthView();
  loadEvents();
});

start();
