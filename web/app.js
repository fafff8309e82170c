// Mail-notification settings page.
//
// Talks only to the host it was served from: /webapi/session, /webapi/login,
// /webapi/logout, /webapi/entry and /webapi/events. Every POST made with the
// session cookie carries the CSRF token the host handed out at sign-in.
// Texts that come from the device (settings, server errors, event messages)
// are placed with textContent, never parsed as markup.

import {rules} from './rules.js';

const kConfApi = 'NIVO.Core.Notification.Mail.Conf';
const kMailApi = 'NIVO.Core.Notification.Mail';
// Event codes the mail settings write; the log may hold others.
const kFirstMailEvent = 0x11801002;
const kLastMailEvent = 0x1180100a;
const kEventsShown = 10;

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
  enableMailHint: $('enable-mail-hint'),
  mailSettings: $('mail-settings'),
  server: $('server'),
  port: $('port'),
  ssl: $('ssl'),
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
  save: $('save'),
  sendTest: $('send-test'),
  status: $('form-status'),
  events: $('events'),
  eventsRefresh: $('events-refresh'),
  eventsStatus: $('events-status'),
  eventsList: $('events-list'),
};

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
];
const ruleOf = {
  authUser: 'user',
  authPass: 'pass'
};

const state = {
  csrf: '',
  loaded: null,     // the last Conf/get answer
  oauthOff: false,  // the administrator asked to switch OAuth off
  busy: false,
  left: new Set(),  // fields the administrator has left once
};

class SessionEnded extends Error {}

// ---------------------------------------------------------------------
// Talking to the host.

async function readJson(response) {
  try {
    return await response.json();
  } catch (e) {
    return null;
  }
}

// Resolves to {ok, data} or {ok: false, code, data}; code 0 means the host
// could not be reached. Throws SessionEnded after showing the sign-in.
async function callApi(api, method, params) {
  let response;
  try {
    response = await fetch('/webapi/entry', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-CSRF-Token': state.csrf},
      body: JSON.stringify({api, version: 1, method, params}),
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch (e) {
    return {ok: false, code: 0, data: null};
  }
  const body = await readJson(response);
  if (response.status === 401) {
    showLogin('Your session has ended. Sign in again.');
    throw new SessionEnded();
  }
  if (response.ok && body && body.success === true) {
    return {ok: true, data: body.data};
  }
  const error = body && body.error ? body.error : {};
  return {
    ok: false,
    code: typeof error.code === 'number' ? error.code : response.status,
    data: error.data === undefined ? null : error.data,
  };
}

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

// ---------------------------------------------------------------------
// Views.

function setStatus(text, kind) {
  el.status.textContent = text;
  el.status.className = 'message' + (kind ? ' ' + kind : '');
}

function showLogin(message) {
  state.csrf = '';
  el.loading.hidden = true;
  el.settings.hidden = true;
  el.events.hidden = true;
  el.logout.hidden = true;
  el.login.hidden = false;
  el.loginError.textContent = message || '';
  el.loginSecret.value = '';
  el.loginSecret.focus();
}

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
  state.left.clear();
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
    el.authPassHint.textContent = '';
  }
}

function refreshEnabledView() {
  const on = el.enableMail.checked;
  for (const fieldset of el.mailSettings.querySelectorAll('fieldset')) {
    fieldset.disabled = !on;
  }
  el.mailSettings.classList.toggle('off', !on);
  el.sendTest.disabled = !on;
  // Busy buttons stay focusable, so keyboard focus is not lost meanwhile.
  for (const button of [el.save, el.sendTest]) {
    button.setAttribute('aria-disabled', state.busy ? 'true' : 'false');
  }
  el.enableMailHint.hidden = on || !(state.loaded && state.loaded.enable_mail);
}

// ---------------------------------------------------------------------
// Validation.

function isInUse(key) {
  if (key === 'authUser' || key === 'authPass') {
    return authChanged() && el.authEnable.checked;
  }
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

// Checks the named fields, marks every fault, focuses the first one.
function checkFields(keys) {
  let first = null;
  for (const key of kChecked) {
    if (!keys.includes(key)) continue;
    if (checkField(key, true) && !first) first = key;
  }
  if (first) el[first].focus();
  return first === null;
}

const kTestFields = [
  'server', 'port', 'mail1', 'mail2', 'subjectPrefix', 'authUser', 'authPass'
];
const kSaveFields = kTestFields.concat(['senderName', 'senderMail']);

// ---------------------------------------------------------------------
// Settings.

function fillForm(data) {
  state.loaded = data;
  state.oauthOff = false;
  const info = data.smtp_info || {};
  const auth = data.smtp_auth || {};
  const mail = Array.isArray(data.mail) ? data.mail : [];
  el.enableMail.checked = Boolean(data.enable_mail);
  el.server.value = info.server || '';
  el.port.value = info.port === undefined ? '' : String(info.port);
  el.ssl.checked = Boolean(info.ssl);
  el.authEnable.checked = Boolean(auth.enable) && !data.enable_oauth;
  el.authUser.value = auth.user || '';
  el.authPass.value = '';
  el.mail1.value = mail[0] || '';
  el.mail2.value = mail[1] || '';
  el.subjectPrefix.value = data.subject_prefix || '';
  el.senderName.value = data.sender_name || '';
  el.senderMail.value = data.sender_mail || '';
  el.welcomeMail.checked = Boolean(data.send_welcome_mail);
  clearFieldErrors();
  refreshAuthView();
  refreshEnabledView();
}

async function loadSettings() {
  const result = await callApi(kConfApi, 'get', {});
  if (!result.ok) {
    setStatus(describeFailure('Reading the settings failed', result), 'error');
    return false;
  }
  fillForm(result.data || {});
  return true;
}

function smtpInfo() {
  return {
    server: el.server.value,
    port: Number(el.port.value),
    ssl: el.ssl.checked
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

async function save() {
  if (state.busy) return;
  if (!state.loaded) return notLoaded();
  if (el.enableMail.checked && !checkFields(kSaveFields)) {
    setStatus('Not saved: correct the marked fields first.', 'error');
    return;
  }
  setBusy(true, el.save, 'Saving…');
  setStatus('Saving…', 'working');
  try {
    const result = await callApi(kConfApi, 'set', saveParams());
    if (!result.ok) {
      setStatus(describeFailure('Saving the settings failed', result), 'error');
      return;
    }
    if (await loadSettings()) setStatus('Settings saved.', 'ok');
    loadEvents();
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  } finally {
    setBusy(false, el.save);
  }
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
    if (result.ok) {
      const senderEdited =
          el.senderName.value !== (state.loaded.sender_name || '') ||
          el.senderMail.value !== (state.loaded.sender_mail || '');
      setStatus(
          `Test mail sent to ${recipients.join(' and ')}.` +
              (senderEdited ?
                   ' It used the saved sender; save to use the new one.' :
                   ''),
          'ok');
    } else if (
        result.data && typeof result.data.err_msg === 'string' &&
        result.data.err_msg !== '') {
      setStatus(
          `The test mail was not sent. The server said: ${result.data.err_msg}`,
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

// ---------------------------------------------------------------------
// Recent changes.

function formatTime(seconds) {
  const t = new Date(seconds * 1000);
  const two = (n) => String(n).padStart(2, '0');
  return `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())} ` +
      `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}`;
}

async function loadEvents() {
  let response;
  try {
    response = await fetch('/webapi/events?limit=100', {
      headers: {'X-CSRF-Token': state.csrf},
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch (e) {
    el.eventsStatus.textContent = 'The event log cannot be reached.';
    return;
  }
  if (response.status === 401) {
    showLogin('Your session has ended. Sign in again.');
    return;
  }
  const body = await readJson(response);
  if (!response.ok || !body || !Array.isArray(body.data)) {
    el.eventsStatus.textContent =
        `The event log could not be read (error ${response.status}).`;
    return;
  }
  const events =
      body.data
          .filter((e) => e.code >= kFirstMailEvent && e.code <= kLastMailEvent)
          .slice(0, kEventsShown);
  el.eventsList.replaceChildren(...events.map((event) => {
    const item = document.createElement('li');
    const time = document.createElement('time');
    time.dateTime = new Date(event.time * 1000).toISOString();
    time.textContent = formatTime(event.time);
    const text = document.createElement('span');
    text.className = 'event-text';
    text.textContent = event.message;
    item.append(time, text);
    return item;
  }));
  el.eventsStatus.textContent = events.length ? '' : 'No changes recorded yet.';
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

async function enter(csrf) {
  state.csrf = csrf || '';
  showSettings();
  try {
    if (state.loaded) {
      // Signed in again after the session ended: what was typed stays.
      setStatus(
          'Signed in again. Your entries are kept; save or send them again.',
          '');
    } else {
      setStatus('', '');
      await loadSettings();
    }
    el.enableMail.focus();
    await loadEvents();
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  }
}

async function logout() {
  try {
    await fetch('/webapi/logout', {
      method: 'POST',
      headers: {'X-CSRF-Token': state.csrf},
      credentials: 'same-origin',
    });
  } catch (e) {
    // Signed out locally all the same; the session ends on its own.
  }
  state.loaded = null;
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
    await enter(body.data.csrf_token);
  } else {
    showLogin('');
  }
}

// ---------------------------------------------------------------------
// Wiring.

el.loginForm.addEventListener('submit', (event) => {
  event.preventDefault();
  login();
});
for (const radio of el.loginForm.querySelectorAll('input[name="login-kind"]')) {
  radio.addEventListener('change', () => {
    el.loginSecretLabel.textContent =
        loginKind() === 'token' ? 'Admin token' : 'Admin password';
    el.loginError.textContent = '';
  });
}
el.logout.addEventListener('click', logout);

el.form.addEventListener('submit', (event) => {
  event.preventDefault();
  save();
});
el.sendTest.addEventListener('click', sendTest);
el.eventsRefresh.addEventListener('click', loadEvents);

for (const key of kChecked) {
  el[key].addEventListener('input', () => {
    if (key === 'authUser' || key === 'authPass') refreshAuthView();
    checkField(key, false);
    if (key === 'authUser') checkField('authPass', false);
  });
  el[key].addEventListener('blur', () => {
    if (el[key].value !== '' || state.left.has(key)) state.left.add(key);
    checkField(key, false);
  });
}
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

// The OAuth sign-in (oauth.js) changed the stored login: take that over,
// so that saving keeps OAuth on, or no longer does.
document.addEventListener('nivo:oauth-changed', async () => {
  const result = await callApi(kConfApi, 'get', {}).catch(() => null);
  if (!result || !result.ok || !state.loaded) return;
  state.loaded.enable_oauth = Boolean(result.data.enable_oauth);
  state.loaded.smtp_auth = result.data.smtp_auth;
  state.oauthOff = false;
  refreshAuthView();
});

start();
