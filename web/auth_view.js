// Authentication as the form shows it: OAuth or a login, and what a save
// must send of it.

import {el} from './elements.js';
import {oauthActive, state} from './form_state.js';
import {refreshPlainWarning} from './encryption.js';

// True when the administrator changed the authentication, so the request
// must carry smtp_auth (and with it the password). Unchanged, the device
// keeps the stored login and password, which the page never sees.
export function authChanged() {
  if (!state.loaded) return false;
  if (state.loaded.enable_oauth) return state.oauthOff;
  const stored = state.loaded.smtp_auth || {};
  const on = el.authEnable.checked;
  if (on !== Boolean(stored.enable)) return true;
  return on &&
      (el.authUser.value !== (stored.user || '') || el.authPass.value !== '');
}

export function authParam() {
  if (!el.authEnable.checked) return {enable: false};
  return {enable: true, user: el.authUser.value, pass: el.authPass.value};
}

export function refreshAuthView() {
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
