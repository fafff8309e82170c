// What the settings page shows: the sign-in or the settings, the status
// line under the form, the field errors, the settings-key banner and the
// stored CA certificate.

import {announce, session} from './api.js';
import {$, el} from './elements.js';
import {state} from './form_state.js';
import {formatMoment, formatNumber} from './format.js';
import {t} from './i18n.js';
import {kChecked} from './settings_fields.js';
import {hideMailStatus} from './status.js';

// One line telling which request failed and why, for the status line.
export function describeFailure(what, result) {
  switch (result.code) {
    case 4600:
    case 4601:
    case 4630:
    case 0:
    case 403:
    case 413:
      return t(`failure.${result.code}`, {what});
    default:
      return t('failure.other', {what, code: result.code});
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
  $('zone-note').hidden = true;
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
  banner.textContent = problem ? t('key-problem.text', {problem}) : '';
  banner.hidden = !problem;
}

// A certificate's fault sits at its field; the status line under the
// buttons then tells of no earlier request.
export function showCaError(text) {
  $('ca-pem-error').textContent = text;
  if (text) setStatus('', '');
  if (text) {
    el.caPem.setAttribute('aria-invalid', 'true');
  } else {
    el.caPem.removeAttribute('aria-invalid');
  }
}

export function showCaInfo(ca) {
  el.caRemove.hidden = !ca;
  if (!ca) {
    el.caInfo.textContent = t('mail.ca.info.none');
  } else if (ca.error) {
    el.caInfo.textContent = t('mail.ca.info.error', {error: ca.error});
  } else {
    const until = formatMoment(ca.not_after);
    el.caInfo.textContent = ca.count > 1 ?
        t('mail.ca.info.more',
          {subject: ca.subject, count: formatNumber(ca.count - 1), until}) :
        t('mail.ca.info.one', {subject: ca.subject, until});
  }
}

export function notLoaded() {
  setStatus(t('mail.error.not-loaded'), 'error');
}

export function showConflict() {
  setStatus(t('mail.error.conflict'), 'error');
  el.conflict.hidden = false;
}
