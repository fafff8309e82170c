// The "Mail service" choice: a provider preset (presets.js) fills in server,
// port and encryption, and a server typed or loaded picks its preset.

import {refreshAuthView} from './auth_view.js';
import {el} from './elements.js';
import {refreshPlainWarning, setEncryption} from './encryption.js';
import {oauthActive} from './form_state.js';
import {t} from './i18n.js';
import {presetById, presetForServer, presetServer} from './presets.js';
import {checkField} from './validation.js';

export function showPresetHelp(preset) {
  el.presetHelp.textContent =
      preset ? t(`presets.${preset.id}.help`) : t('mail.preset.help');
  el.regionField.hidden = !preset || preset.id !== 'ses';
  const oauthCard = document.getElementById('oauth');
  const provider = preset && kOauthProvider[preset.id];
  const link = document.getElementById('preset-oauth');
  link.hidden = !provider || !oauthCard;
  link.dataset.provider = provider || '';
}

// The OAuth card's provider for presets that want OAuth sign-in.
const kOauthProvider = {
  gmail: 'google',
  workspace: 'google',
  m365: 'microsoft',
  outlook: 'microsoft',
};

// Brings the OAuth card into view with the preset's provider chosen and
// the focus on that choice.
export function showOauthCard() {
  const link = document.getElementById('preset-oauth');
  const choice = document.getElementById('oauth-provider');
  if (link.dataset.provider && choice.value !== link.dataset.provider) {
    choice.value = link.dataset.provider;
    choice.dispatchEvent(new Event('change', {bubbles: true}));
  }
  const card = document.getElementById('oauth');
  if (card.hidden) return;
  card.scrollIntoView({block: 'start'});
  // Signed in already, the card shows its account and "Sign in again".
  const target = choice.offsetParent !== null ?
      choice :
      document.getElementById('oauth-again');
  target.focus({preventScroll: true});
}

export function applyPreset() {
  const preset = presetById(el.preset.value);
  showPresetHelp(preset);
  if (!preset) return;
  el.server.value = presetServer(preset, el.region.value);
  el.port.value = String(preset.port);
  setEncryption(preset.encryption);
  if (!oauthActive()) {
    el.authEnable.checked = true;
    if (preset.user) el.authUser.value = preset.user;
  }
  for (const key of ['server', 'port', 'authUser']) checkField(key, false);
  refreshAuthView();
  refreshPlainWarning();
}

export function matchPreset() {
  const match = presetForServer(el.server.value);
  const current = presetById(el.preset.value);
  // Gmail and Workspace share a server: keep the one chosen.
  if (match && current && current.server === match.preset.server) return;
  el.preset.value = match ? match.preset.id : '';
  if (match && match.region) el.region.value = match.region;
  showPresetHelp(match ? match.preset : null);
}
