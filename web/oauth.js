// The page's OAuth sign-in: choose a provider, sign in with Google (the
// code grant: the provider sends the browser back to this page, or the
// administrator pastes the address the browser ended on) or with Microsoft
// (the device grant: a code to enter on the provider's page), see the
// signed-in account and the token's expiry, sign in again, switch off.
//
// Every token exchange happens on the device: this page only ever sees the
// provider's addresses, the device code and the account's address. It talks
// to "NIVO.Core.Notification.Mail.OAuth" through /webapi/entry with the
// session's CSRF token, and tells the rest of the page that the stored
// login changed with a "nivo:oauth-changed" event on `document`. Texts from
// the device or the provider are placed with textContent only.

import {endSession} from './api.js';
import {formatNumber, formatShortMoment} from './format.js';
import {applyTranslations, t} from './i18n.js';
import {describeSignOut, joinSentences, withReason} from './wording.js';

const kApi = 'NIVO.Core.Notification.Mail.OAuth';
const kPollMs = 2000;
// The providers the form offers. Names are the same in every language;
// "custom" is named in the page's (providerName()).
const kProviderNames = {
  google: 'Google',
  microsoft: 'Microsoft',
  custom: '',
};
// The mail API of each preset: the OAuth/start transport it stands for.
const kMailApis = {
  google: {transport: 'gmail', text: 'mailTransport.gmail'},
  microsoft: {transport: 'graph', text: 'mailTransport.graph'},
};
// The SMTP server of each preset, for the administrator to use.
const kServers = {
  google: 'smtp.gmail.com, port 587, STARTTLS',
  microsoft: 'smtp.office365.com, port 587, STARTTLS',
};

const $ = (id) => document.getElementById(id);
const el = {
  section: $('oauth'),
  settings: $('settings'),
  banner: $('oauth-banner'),
  status: $('oauth-status'),
  signedIn: $('oauth-signed-in'),
  again: $('oauth-again'),
  off: $('oauth-off'),
  form: $('oauth-form'),
  provider: $('oauth-provider'),
  transportRow: $('oauth-transport-row'),
  transport: $('oauth-transport'),
  transportApi: $('oauth-transport-api'),
  presetNote: $('oauth-preset-note'),
  clientId: $('oauth-client-id'),
  clientSecret: $('oauth-client-secret'),
  tenantRow: $('oauth-tenant-row'),
  tenant: $('oauth-tenant'),
  user: $('oauth-user'),
  customRows: $('oauth-custom'),
  authorizeUrl: $('oauth-authorize-url'),
  deviceUrl: $('oauth-device-url'),
  tokenUrl: $('oauth-token-url'),
  scope: $('oauth-scope'),
  redirectRow: $('oauth-redirect-row'),
  redirectHere: $('oauth-redirect-here'),
  redirectHint: $('oauth-redirect-hint'),
  start: $('oauth-start'),
  formError: $('oauth-form-error'),
  device: $('oauth-device'),
  userCode: $('oauth-user-code'),
  verification: $('oauth-verification'),
  deviceWait: $('oauth-device-wait'),
  code: $('oauth-code'),
  authorizeLink: $('oauth-authorize-link'),
  pasteStep: $('oauth-paste'),
  redirectStart: $('oauth-redirect-start'),
  pasted: $('oauth-pasted'),
  finish: $('oauth-finish'),
  cancel: $('oauth-cancel'),
  pendingError: $('oauth-pending-error'),
};

const state = {
  csrf: '',
  status: null,
  timer: 0,
  busy: false,
  showForm: false,
  // The address this page was opened with, when it is the provider's
  // redirect back to the device: taken before anything changes it.
  callback: /[?&](code|error)=/.test(window.location.search) &&
          /[?&]state=/.test(window.location.search) ?
      window.location.href :
      '',
};

// ---------------------------------------------------------------------
// Talking to the host.

async function session() {
  try {
    const response = await fetch(
        'webapi/session', {credentials: 'same-origin', cache: 'no-store'});
    const body = await response.json();
    if (response.ok && body && body.success) {
      state.csrf = body.data.csrf_token || '';
      return true;
    }
  } catch (e) {
    // Not signed in or not reachable: the rest of the page says which.
  }
  return false;
}

// {ok, data} or {ok: false, message}.
async function call(method, params) {
  let response;
  try {
    response = await fetch('webapi/entry', {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-CSRF-Token': state.csrf},
      body: JSON.stringify({api: kApi, version: 1, method, params}),
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch (e) {
    return {ok: false, message: t('oauth.error.unreachable')};
  }
  if (response.status === 401) {
    // The session ended: the page asks for the sign-in again, and what
    // was typed here stays for the next try.
    endSession(t('session.ended'));
    return {ok: false, message: ''};
  }
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    body = null;
  }
  if (response.ok && body && body.success === true) {
    return {ok: true, data: body.data || {}};
  }
  const error = (body && body.error) || {};
  const text = error.data && error.data.err_msg;
  return {
    ok: false,
    message: text ? capitalize(text) + '.' :
                    t('oauth.error.refused', {code: error.code || response.status}),
  };
}

function capitalize(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

// ---------------------------------------------------------------------
// Views.

function expiryText(seconds) {
  if (!seconds) return '';
  return t('oauth.status.expiry', {time: formatShortMoment(seconds)});
}

function providerName(name) {
  if (name === 'custom') return t('oauth.provider.yours');
  return kProviderNames[name] || t('oauth.provider.the');
}

function refreshFormView() {
  const provider = el.provider.value;
  el.tenantRow.hidden = provider === 'google';
  el.customRows.hidden = provider !== 'custom';
  // A custom provider has no mail API of ours: it signs in for SMTP.
  const api = kMailApis[provider];
  el.transportRow.hidden = !api;
  if (api) el.transportApi.textContent = t(api.text);
  if (!api) el.transport.value = 'smtp';
  const code = provider === 'google' ||
      (provider === 'custom' && el.deviceUrl.value.trim() === '');
  el.redirectRow.hidden = !code;
  el.start.textContent = provider === 'custom' ?
      t('oauth.start.custom') :
      t('oauth.start.provider', {provider: providerName(provider)});
  el.presetNote.textContent = kServers[provider] ?
      t('oauth.provider.server', {server: kServers[provider]}) :
      t('oauth.provider.help');
  const here = pageAddress();
  el.redirectHint.textContent = el.redirectHere.checked ?
      t('oauth.redirect.here', {provider: providerName(provider), address: here}) :
      t('oauth.redirect.loopback');
}

function pageAddress() {
  return window.location.origin + window.location.pathname;
}

function render() {
  const status = state.status || {state: 'off'};
  const pending = status.state === 'pending';
  el.banner.hidden = status.state !== 'sign_in_again';
  el.banner.textContent = status.state === 'sign_in_again' ?
      withReason(
          t('oauth.banner.again', {provider: providerName(status.provider)}),
          status.err_msg) :
      '';

  let text = '';
  switch (status.state) {
    case 'signed_in':
      text = joinSentences([
        t('oauth.status.signed-in', {
          provider: providerName(status.provider),
          account: status.account,
        }),
        expiryText(status.access_expires_at),
        status.transport === 'graph' || status.transport === 'gmail' ?
            t(`mailTransport.status.${status.transport}`) :
            '',
      ]);
      break;
    case 'sign_in_again':
      text = t('oauth.status.again', {account: status.account});
      break;
    case 'pending':
      text = t(
          status.flow === 'device' ? 'oauth.status.wait.device' :
                                     'oauth.status.wait.code',
          {provider: providerName(status.provider)});
      break;
    case 'failed':
      text = t('oauth.status.failed') + ' ' + capitalize(status.err_msg || '') +
          (status.err_msg && !status.err_msg.endsWith('.') ? '.' : '');
      break;
    default:
      text = t('oauth.status.off');
  }
  el.status.textContent = text;

  const signedIn =
      status.state === 'signed_in' || status.state === 'sign_in_again';
  el.signedIn.hidden = !signedIn || pending;
  el.form.hidden = pending || (signedIn && !state.showForm);
  el.device.hidden = !(pending && status.flow === 'device');
  el.code.hidden = !(pending && status.flow === 'code');
  el.cancel.hidden = !pending;
  el.section.setAttribute('aria-busy', pending ? 'true' : 'false');
  if (pending && status.flow === 'device') {
    el.userCode.textContent = status.user_code || '';
    el.verification.textContent = status.verification_uri || '';
    el.verification.href = safeHttps(status.verification_uri);
    const minutes = Math.max(1, Math.round((status.expires_in || 0) / 60));
    el.deviceWait.textContent =
        t('oauth.device.wait', {count: minutes, minutes: formatNumber(minutes)});
  }
  if (pending && status.flow === 'code') {
    el.authorizeLink.href = safeHttps(status.authorize_url);
    const backHere = samePage(status.redirect_uri);
    el.pasteStep.hidden = backHere;
    el.redirectStart.textContent = status.redirect_uri || '';
  }
  if (!el.form.hidden) {
    if (status.client_id && !el.clientId.value) {
      el.clientId.value = status.client_id;
    }
    if (status.tenant && !el.tenant.value) el.tenant.value = status.tenant;
    if (Object.hasOwn(kProviderNames, status.provider ?? '') &&
        !state.providerChosen) {
      el.provider.value = status.provider;
      refreshFormView();
    }
  }
}

// Provider addresses are shown as links only when they are https.
function safeHttps(url) {
  return typeof url === 'string' && /^https:\/\//i.test(url) ? url : '#';
}

function samePage(url) {
  if (typeof url !== 'string') return false;
  return url.replace(/\/+$/, '') === pageAddress().replace(/\/+$/, '');
}

function schedule() {
  clearTimeout(state.timer);
  if (state.status && state.status.state === 'pending') {
    state.timer = setTimeout(refresh, kPollMs);
  }
}

async function refresh() {
  const before = state.status && state.status.state;
  const result = await call('status', {});
  if (result.ok) {
    // The focus in the steps of a sign-in (the code, the paste field,
    // Cancel) goes on when they are hidden.
    const active = document.activeElement;
    const inSteps = el.device.contains(active) || el.code.contains(active) ||
        active === el.cancel;
    state.status = result.data;
    render();
    const now = state.status.state;
    if (before === 'pending' && now !== 'pending') {
      announceChange();
      if (now === 'signed_in') {
        el.again.focus();
      } else if (inSteps) {
        (el.form.hidden ? el.again : el.start).focus();
      }
    }
  }
  schedule();
}

function announceChange() {
  state.showForm = false;
  document.dispatchEvent(new CustomEvent('nivo:oauth-changed'));
}

// ---------------------------------------------------------------------
// Actions.

function startParams() {
  const provider = el.provider.value;
  const params = {provider, client_id: el.clientId.value.trim()};
  const secret = el.clientSecret.value;
  if (secret) params.client_secret = secret;
  if (provider !== 'google' && el.tenant.value.trim()) {
    params.tenant = el.tenant.value.trim();
  }
  if (el.user.value.trim()) params.user = el.user.value.trim();
  const api = kMailApis[provider];
  params.transport =
      api && el.transport.value === 'api' ? api.transport : 'smtp';
  if (provider === 'custom') {
    params.authorize_url = el.authorizeUrl.value.trim();
    params.device_url = el.deviceUrl.value.trim();
    params.token_url = el.tokenUrl.value.trim();
    params.scope = el.scope.value.trim();
  }
  if (!el.redirectRow.hidden && el.redirectHere.checked) {
    params.redirect_uri = pageAddress();
  }
  return params;
}

async function start(event) {
  event.preventDefault();
  if (state.busy) return;
  el.formError.textContent = '';
  el.pendingError.textContent = '';
  if (!el.clientId.value.trim()) {
    el.formError.textContent = t('oauth.client-id.error');
    el.clientId.setAttribute('aria-invalid', 'true');
    el.clientId.focus();
    return;
  }
  el.clientId.removeAttribute('aria-invalid');
  state.busy = true;
  el.start.setAttribute('aria-disabled', 'true');
  const result = await call('start', startParams());
  state.busy = false;
  el.start.setAttribute('aria-disabled', 'false');
  if (!result.ok) {
    // Refused before anything was stored: the secret stays for the retry.
    el.formError.textContent = result.message;
    el.start.focus();
    return;
  }
  el.clientSecret.value = '';
  el.pendingError.textContent = '';
  el.pasted.value = '';
  await refresh();
  if (result.data.flow === 'code') {
    // The provider's page opens beside this one; the link stays for a
    // browser that blocks the window.
    window.open(result.data.authorize_url, '_blank', 'noopener');
    (el.pasteStep.hidden ? el.authorizeLink : el.pasted).focus();
  } else {
    el.userCode.focus();
  }
}

async function finish(address) {
  el.pendingError.textContent = '';
  const result = await call('finish', {redirect_url: address});
  if (!result.ok) {
    el.pendingError.textContent = result.message;
    await refresh();
    if (!el.code.hidden) return false;
    // The sign-in ended: the status line tells why, and the form to start
    // again takes the focus the hidden paste field had.
    el.pendingError.textContent = '';
    (el.form.hidden ? el.again : el.start).focus();
    return false;
  }
  state.status = result.data;
  render();
  announceChange();
  el.again.focus();
  return true;
}

async function finishPasted(event) {
  event.preventDefault();
  const address = el.pasted.value.trim();
  if (!address) {
    el.pendingError.textContent = t('oauth.pasted.error');
    el.pasted.focus();
    return;
  }
  await finish(address);
}

async function cancel() {
  const result = await call('cancel', {});
  if (result.ok) {
    state.status = result.data;
    render();
    el.start.focus();
  }
}

async function switchOff() {
  const result = await call('cancel', {sign_out: true});
  if (!result.ok) {
    el.status.textContent = t('oauth.off.failed') + ' ' + result.message;
    return;
  }
  state.status = result.data;
  state.showForm = false;
  render();
  el.status.textContent = describeSignOut(result.data);
  announceChange();
  el.provider.focus();
}

// ---------------------------------------------------------------------
// Start: once the settings are shown (the administrator is signed in).

async function enter() {
  if (!(await session())) return;
  el.section.hidden = false;
  if (state.callback) {
    const address = state.callback;
    state.callback = '';
    // The provider's parameters leave the address bar and the history.
    window.history.replaceState(null, '', pageAddress());
    await refresh();
    await finish(address);
    return;
  }
  await refresh();
}

el.provider.addEventListener('change', () => {
  state.providerChosen = true;
  refreshFormView();
});
el.deviceUrl.addEventListener('input', refreshFormView);
// A save of the settings form can switch OAuth off (or keep it on).
document.addEventListener('nivo:settings-saved', () => {
  if (entered) refresh();
});
el.redirectHere.addEventListener('change', refreshFormView);
el.form.addEventListener('submit', start);
el.pasteStep.addEventListener('submit', finishPasted);
el.cancel.addEventListener('click', cancel);
el.off.addEventListener('click', switchOff);
el.again.addEventListener('click', () => {
  state.showForm = true;
  render();
  el.clientId.focus();
});

// Loopback pages are typically registered with a desktop client's
// loopback redirect; any other address must be registered on purpose.
el.redirectHere.checked = /^(localhost|127\.|\[::1\])/.test(location.hostname);
applyTranslations(el.transportRow);
refreshFormView();

let entered = false;
const observer = new MutationObserver(() => {
  if (el.settings.hidden) {
    entered = false;
    el.section.hidden = true;
    clearTimeout(state.timer);
  } else if (!entered) {
    entered = true;
    enter();
  }
});
observer.observe(el.settings, {attributes: true, attributeFilter: ['hidden']});
if (!el.settings.hidden) {
  entered = true;
  enter();
}
