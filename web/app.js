// Mail-notification settings page: wires the form's controls to the
// modules that do the work, then starts.
//
// Talks only to the host it was served from (api.js). Texts that come from
// the device (settings, server errors, event messages) are placed with
// textContent, never parsed as markup. The form's modules share only
// form_state.js and the page's controls (elements.js).

import {callApi, setSessionEndedHandler} from './api.js';
import {refreshAuthView} from './auth_view.js';
import {readCaFile, storeCa} from './ca_cert.js';
import {refreshEnabledView} from './controls.js';
import {$, el} from './elements.js';
import {startDurations} from './duration_field.js';
import {encryption, refreshPlainWarning} from './encryption.js';
import {loadEvents} from './events.js';
import {state} from './form_state.js';
import {isDirty} from './form_values.js';
import {t} from './i18n.js';
import {applyPreset, matchPreset, showOauthCard} from './mail_service.js';
import {kPresets, kSesRegions, kUsualPort} from './presets.js';
import {reloadStored, resetForm, save, sendTest} from './settings.js';
import {kChecked, kConfApi, kTransportApi} from './settings_fields.js';
import {login, loginKind, logout, start} from './sign_in.js';
import {checkField} from './validation.js';
import {setStatus, showCaError, showFieldError, showLogin} from './views.js';

setSessionEndedHandler(showLogin);
startDurations(el.form);

for (const preset of kPresets) {
  el.preset.append(new Option(preset.name, preset.id));
}
for (const region of kSesRegions) el.region.append(new Option(region, region));

el.loginForm.addEventListener('submit', (event) => {
  event.preventDefault();
  login();
});
for (const radio of el.loginForm.querySelectorAll('input[name="login-kind"]')) {
  radio.addEventListener('change', () => {
    const token = loginKind() === 'token';
    el.loginSecretLabel.textContent =
        t(token ? 'login.secret.label' : 'login.secret.password.label');
    $('login-secret-help').textContent =
        t(token ? 'login.secret.help' : 'login.secret.password.help');
    el.loginError.textContent = '';
  });
}
el.logout.addEventListener('click', logout);

el.form.addEventListener('submit', (event) => {
  event.preventDefault();
  save();
});
el.sendTest.addEventListener('click', sendTest);
el.reset.addEventListener('click', resetForm);
el.reload.addEventListener('click', reloadStored);
$('events-refresh').addEventListener('click', loadEvents);
el.preset.addEventListener('change', applyPreset);
el.region.addEventListener('change', applyPreset);
$('preset-oauth').addEventListener('click', showOauthCard);
for (const radio of el.form.querySelectorAll('input[name="encryption"]')) {
  radio.addEventListener('change', () => {
    // A usual port follows the encryption; a port of the administrator's own
    // choosing stays.
    const port = Number(el.port.value);
    if (el.port.value === '' || [25, 465, 587].includes(port)) {
      el.port.value = String(kUsualPort[encryption()]);
      checkField('port', false);
    }
    refreshPlainWarning();
  });
}
el.allowPlain.addEventListener('change', refreshPlainWarning);
el.caFile.addEventListener('change', readCaFile);
el.caStore.addEventListener('click', () => storeCa(el.caPem.value));
el.caRemove.addEventListener('click', () => storeCa('', true));
el.caPem.addEventListener('input', () => showCaError(''));
// A unit changes what the typed number means: check it again.
for (const key of kChecked) {
  const unit = document.getElementById(`${el[key].id}-unit`);
  if (unit) unit.addEventListener('change', () => checkField(key, false));
}

for (const key of kChecked) {
  el[key].addEventListener('input', () => {
    if (key === 'authUser' || key === 'authPass') refreshAuthView();
    if (key === 'server') {
      matchPreset();
      refreshPlainWarning();
    }
    checkField(key, false);
    if (key === 'authUser') checkField('authPass', false);
  });
  el[key].addEventListener('blur', () => {
    if (el[key].value !== '' || state.left.has(key)) state.left.add(key);
    checkAfterPointer(key);
  });
}

// A field left by pressing a button is checked once the button has its
// click: an error line that appears or goes on blur moves the buttons below
// it, and a click whose press and release land on different places is lost.
let pointerHeld = false;
const leftWhileHeld = new Set();
function checkAfterPointer(key) {
  if (pointerHeld) {
    leftWhileHeld.add(key);
  } else {
    checkField(key, false);
  }
}
document.addEventListener('pointerdown', () => {
  pointerHeld = true;
}, true);
document.addEventListener('pointerup', () => {
  pointerHeld = false;
  setTimeout(() => {
    for (const key of leftWhileHeld) checkField(key, false);
    leftWhileHeld.clear();
  }, 0);
}, true);
el.enableMail.addEventListener('change', () => {
  refreshEnabledView();
  if (el.enableMail.checked) setStatus('', '');
});
el.authEnable.addEventListener('change', () => {
  refreshAuthView();
  checkField('authUser', false);
  checkField('authPass', false);
});
el.oauthToggle.addEventListener('click', () => {
  state.oauthOff = !state.oauthOff;
  el.authEnable.checked = false;
  el.authPass.value = '';
  showFieldError('authUser', null);
  showFieldError('authPass', null);
  refreshAuthView();
});
// Leaving with unsaved edits asks first.
window.addEventListener('beforeunload', (event) => {
  if (!isDirty() || state.leaving) return;
  event.preventDefault();
  event.returnValue = '';
});

// The OAuth sign-in (oauth.js) changed the stored login: take that over,
// so that saving keeps OAuth on, or no longer does.
document.addEventListener('nivo:oauth-changed', async () => {
  const result = await callApi(kConfApi, 'get', {}).catch(() => null);
  if (!result || !result.ok || !state.loaded) return;
  state.loaded.enable_oauth = Boolean(result.data.enable_oauth);
  state.loaded.smtp_auth = result.data.smtp_auth;
  state.oauthOff = false;
  // This tab made the change: a save from it is not based on old settings.
  const transport = await callApi(kTransportApi, 'get', {}).catch(() => null);
  if (state.transport && transport && transport.ok) {
    state.transport.revision = transport.data.revision;
  }
  refreshAuthView();
  loadEvents();
});

start();
