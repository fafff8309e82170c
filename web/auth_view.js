// Authentication as the form shows it: OAuth or a login, and what a save
// must send of it.

import {el} from './elements.js';
import {refreshPlainWarning} from './encryption.js';
import {oauthActive, state} from './form_state.js';
import {t} from './i18n.js';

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
      el.oauthState.textContent = t('mail.oauth.state.leaving');
      el.oauthToggle.textContent = t('mail.oauth-toggle.keep');
    } else {
      el.oauthState.textContent = user ?
          t('mail.oauth.state.on.user', {user}) :
          t('mail.oauth.state.on');
      el.oauthToggle.textContent = t('mail.oauth-toggle.button');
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
    el.authPassHint.textContent = t('mail.auth-pass.hint.keep');
  } else if (storedOn) {
    el.authPassHint.textContent = t('mail.auth-pass.hint.again');
  } else {
    el.authPassHint.textContent = t('mail.auth-pass.hint.new');
  }
  refreshPlainWarning();
}
