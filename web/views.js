// What the settings page shows: the sign-in or the settings, the status
// line under the form, the field errors, the settings-key banner and the
// stored CA certificate.

import {announce, formatTime, session} from './api.js';
import {$, el} from './elements.js';
import {state} from './form_state.js';
import {kChecked} from './settings_fields.js';
import {hideMailStatus} from './status.js';

// One line telling which request failed and why, for the status line.
export function describeFailure(what, result) {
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

export function setStatus(text, kind) {
  el.status.textContent = text;
  el.status.className = 'message' + (kind ? ' ' + kind : '');
  el.conflict.hidden = true;
}

export function showLogin(message) {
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

export function showSettings() {
  el.loading.hidden = true;
  el.login.hidden = true;
  el.settings.hidden = false;
  el.events.hidden = false;
  el.logout.hidden = false;
}

function fieldError(key) {
  return $(el[key].id + '-error');
}

export function showFieldError(key, fault) {
  const input = el[key];
  if (fault) {
    input.setAttribute('aria-invalid', 'true');
    fieldError(key).textContent = fault.text;
  } else {
    input.removeAttribute('aria-invalid');
    fieldError(key).textContent = '';
  }
}

export function clearFieldErrors() {
  for (const key of kChecked) showFieldError(key, null);
  showCaError('');
  state.left.clear();
}

// The host reports a settings key that is missing or does not decrypt the
// stored secrets; until it is restored, a saved password cannot be used.
export function showKeyProblem(problem) {
  const banner = document.getElementById('key-problem');
  banner.textContent = problem ?
      `The stored passwords cannot be read: ${problem}. Restore the key ` +
          'with "nivo-webapi key import" before saving new ones.' :
      '';
  banner.hidden = !problem;
}

export function showCaError(text) {
  $('ca-pem-error').textContent = text;
  if (text) {
    el.caPem.setAttribute('aria-invalid', 'true');
  } else {
    el.caPem.removeAttribute('aria-invalid');
  }
}

export function showCaInfo(ca) {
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

export function notLoaded() {
  setStatus(
      'The settings have not been read yet. Reload the page to try again.',
      'error');
}

export function showConflict() {
  setStatus(
      'Not saved: the settings changed elsewhere (another tab or ' +
          'administrator) since this page loaded them. Reload to see ' +
          'them; your entries here are kept until you do.',
      'error');
  el.conflict.hidden = false;
}
