// Calls to the host the page was served from, shared by every section of the
// page (settings, deliveries, OAuth sign-in).
//
// Every POST made with the session cookie carries the CSRF token the host
// handed out at sign-in. Sections learn about the session through events on
// `document`:
//   "nivo:signed-in"       the settings are shown (after a sign-in or reload)
//   "nivo:signed-out"      the sign-in form is shown again
//   "nivo:settings-saved"  the mail settings were stored
// and call the web API with callApi().

import {formatMoment} from './format.js';
import {t} from './i18n.js';

export const session = {
  csrf: ''
};

export class SessionEnded extends Error {}

let onSessionEnded = () => {};

// `handler(message)` shows the sign-in when the host answers 401.
export function setSessionEndedHandler(handler) {
  onSessionEnded = handler;
}

// Shows the sign-in again, with `message`.
export function endSession(message) {
  onSessionEnded(message);
}

export function announce(name, detail = {}) {
  document.dispatchEvent(new CustomEvent(name, {detail}));
}

export async function readJson(response) {
  try {
    return await response.json();
  } catch (e) {
    return null;
  }
}

// Resolves to {ok, data} or {ok: false, code, data}; code 0 means the host
// could not be reached. Throws SessionEnded after showing the sign-in.
export async function callApi(api, method, params = {}) {
  let response;
  try {
    response = await fetch('webapi/entry', {
      method: 'POST',
      headers:
          {'Content-Type': 'application/json', 'X-CSRF-Token': session.csrf},
      body: JSON.stringify({api, version: 1, method, params}),
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch (e) {
    return {ok: false, code: 0, data: null};
  }
  const body = await readJson(response);
  if (response.status === 401) {
    onSessionEnded(t('session.ended'));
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

// A moment as the rest of the page writes it (format.js), for callers
// written before format.js was.
export function formatTime(seconds) {
  return formatMoment(seconds);
}
