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
