// The encryption choice, and the warning when a password would travel
// unencrypted.

import {el} from './elements.js';
import {oauthActive} from './form_state.js';
import {t} from './i18n.js';

export function encryption() {
  const checked = el.form.querySelector('input[name="encryption"]:checked');
  return checked ? checked.value : 'none';
}

export function setEncryption(value) {
  for (const radio of el.form.querySelectorAll('input[name="encryption"]')) {
    radio.checked = radio.value === value;
  }
}

// What a stored "smtp_tls_mode" of "" means: the port decides.
export const byPort = (port) =>
    (Number(port) === 465 ? 'implicit' : 'starttls');

export function storedEncryption(ssl, port, tlsMode) {
  if (!ssl) return 'none';
  return tlsMode === 'starttls' || tlsMode === 'implicit' ? tlsMode :
                                                            byPort(port);
}

function isLoopback(server) {
  return /^(localhost|127(\.[0-9]{1,3}){3}|::1|\[::1\])$/i.test(server);
}

export function refreshPlainWarning() {
  const passwordLogin = el.authEnable.checked && !oauthActive();
  if (!el.enableMail.checked || encryption() !== 'none' || !passwordLogin ||
      isLoopback(el.server.value)) {
    el.plainWarning.textContent = '';
    return;
  }
  el.plainWarning.textContent = t(
      el.allowPlain.checked ? 'mail.plain-warning.allowed' :
                              'mail.plain-warning.refused');
}
