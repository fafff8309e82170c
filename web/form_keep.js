// What was typed survives a reload in another language: the values of the
// mail settings that differ from the stored ones, the OAuth card's fields
// and an open recipient group form, kept in sessionStorage for this tab
// until the next sign-in shows the form. Passwords and secrets are never
// kept. The rule dialog is modal: the language cannot change while it is
// open.

import {state} from './form_state.js';
import {snapshot} from './form_values.js';
import {restoreGroup, typedGroup} from './groups.js';

const kKey = 'nivo.typed';
// OAuth card fields kept as typed (never the client secret).
const kOauthFields = [
  'oauth-provider', 'oauth-tenant', 'oauth-client-id', 'oauth-user',
  'oauth-authorize-url', 'oauth-device-url', 'oauth-token-url', 'oauth-scope',
];

const isSecret = (input) => input && input.type === 'password';

// True when a password or secret field holds something typed, which a
// reload loses.
export function typedSecrets() {
  return [...document.querySelectorAll('input[type="password"]')].some(
      (input) => input.value !== '');
}

// Keeps the unsaved values; false when storage refuses them.
export function keepTyped() {
  const kept = {form: {}, oauth: {}, group: typedGroup()};
  if (state.loaded) {
    const now = JSON.parse(snapshot());
    const clean = JSON.parse(state.clean || '{}');
    for (const [key, value] of Object.entries(now)) {
      if (key === 'oauthOff' || value === clean[key]) continue;
      if (isSecret(document.getElementById(key))) continue;
      kept.form[key] = value;
    }
  }
  for (const id of kOauthFields) {
    const input = document.getElementById(id);
    if (input && input.value !== '') kept.oauth[id] = input.value;
  }
  try {
    sessionStorage.setItem(kKey, JSON.stringify(kept));
    return true;
  } catch (e) {
    return false;
  }
}

function put(input, value) {
  if (!input || isSecret(input)) return;
  if (typeof value === 'boolean') {
    input.checked = value;
  } else {
    input.value = value;
  }
  const change = input.type === 'checkbox' || input.tagName === 'SELECT';
  input.dispatchEvent(new Event(change ? 'change' : 'input', {bubbles: true}));
}

// Puts the kept values back into the form, once it shows the stored
// settings; they stay unsaved.
export function restoreTyped() {
  let kept = null;
  try {
    kept = JSON.parse(sessionStorage.getItem(kKey) || 'null');
    sessionStorage.removeItem(kKey);
  } catch (e) {
    return;
  }
  if (!kept) return;
  const entries = Object.entries(kept.form || {});
  // Radio groups (kept by name) first: a changed encryption would put the
  // usual port over a port that was typed.
  const isGroup = (key) => document.querySelector(
      `input[type="radio"][name="${CSS.escape(key)}"]`);
  for (const [key, value] of entries) {
    if (!isGroup(key)) continue;
    const radio = document.querySelector(
        `input[type="radio"][name="${CSS.escape(key)}"][value="${
            CSS.escape(String(value))}"]`);
    if (radio) {
      radio.checked = true;
      radio.dispatchEvent(new Event('change', {bubbles: true}));
    }
  }
  for (const [key, value] of entries) {
    if (!isGroup(key)) put(document.getElementById(key), value);
  }
  for (const [id, value] of Object.entries(kept.oauth || {})) {
    put(document.getElementById(id), value);
  }
  restoreGroup(kept.group);
}
