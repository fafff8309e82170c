// Sign-in and sign-out of the administrator, and the page's start: the
// form shows once it holds the stored settings.

import {announce, readJson, session, SessionEnded} from './api.js';
import {el} from './elements.js';
import {loadEvents} from './events.js';
import {state} from './form_state.js';
import {t} from './i18n.js';
import {loadSettings} from './settings.js';
import {startMailStatus} from './status.js';
import {setStatus, showKeyProblem, showLogin, showSettings} from './views.js';

export function loginKind() {
  return el.loginForm.querySelector('input[name="login-kind"]:checked').value;
}

export async function login() {
  const kind = loginKind();
  const secret = el.loginSecret.value;
  const token = kind === 'token';
  if (secret === '') {
    el.loginError.textContent =
        t(token ? 'login.error.empty.token' : 'login.error.empty.password');
    el.loginSecret.focus();
    return;
  }
  el.loginSubmit.disabled = true;
  el.loginError.textContent = '';
  try {
    let response;
    try {
      response = await fetch('webapi/login', {
        method: 'POST',
        headers: {'Content-Type': 'application/json'},
        body: JSON.stringify({[kind]: secret}),
        credentials: 'same-origin',
        cache: 'no-store',
      });
    } catch (e) {
      el.loginError.textContent = t('oauth.error.unreachable');
      return;
    }
    const body = await readJson(response);
    if (response.ok && body && body.success && body.data) {
      el.loginSecret.value = '';
      await enter(body.data.csrf_token);
      return;
    }
    if (response.status === 401) {
      el.loginError.textContent =
          t(token ? 'login.error.wrong.token' : 'login.error.wrong.password');
    } else if (response.status === 429) {
      el.loginError.textContent = t('login.error.throttled');
    } else {
      el.loginError.textContent =
          t('login.error.code', {code: response.status});
    }
    el.loginSecret.select();
    el.loginSecret.focus();
  } finally {
    el.loginSubmit.disabled = false;
  }
}

async function readKeyProblem() {
  try {
    const response = await fetch(
        'webapi/session', {credentials: 'same-origin', cache: 'no-store'});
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
      setStatus(t('login.again.kept'), '');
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

export async function logout() {
  try {
    await fetch('webapi/logout', {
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
  showLogin(t('login.signed-out'));
}

export async function start() {
  let response = null;
  try {
    response = await fetch(
        'webapi/session', {credentials: 'same-origin', cache: 'no-store'});
  } catch (e) {
    showLogin(t('oauth.error.unreachable'));
    return;
  }
  const body = await readJson(response);
  if (response.ok && body && body.success && body.data) {
    await enter(body.data.csrf_token, body.data.settings_key_problem);
  } else {
    showLogin('');
  }
}
