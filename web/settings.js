// Reading and storing the mail settings, and the test mail.
//
// A save is refused when the stored settings changed since this page read
// them (another tab, another administrator): right before it stores
// anything, the page reads the settings again and compares them, and the
// Transport API's revision (a hash of every stored mail setting) with what
// it loaded; the Transport set itself carries that revision too.

import {announce, callApi, SessionEnded} from './api.js';
import {setBusy} from './controls.js';
import {el} from './elements.js';
import {loadEvents} from './events.js';
import {state} from './form_state.js';
import {fieldValues, fillForm, fillTransport, keepEdits, saveParams, settled, testParams, transportChanges} from './form_values.js';
import {t} from './i18n.js';
import {kConfApi, kMailApi, kMailFields, kTestFields, kTransportApi, kTransportChanged, kTransportFields, kTransportText} from './settings_fields.js';
import {refreshMailStatus} from './status.js';
import {checkFields, focusField} from './validation.js';
import {describeFailure, notLoaded, setStatus, showConflict, showFieldError} from './views.js';
import {describeSendFailure, joinAnd, joinSentences} from './wording.js';

async function readStored() {
  const conf = await callApi(kConfApi, 'get', {});
  if (!conf.ok) return {failure: conf};
  const transport = await callApi(kTransportApi, 'get', {});
  // A device without the delivery module has no Transport API (404).
  return {
    conf: conf.data || {},
    transport: transport.ok ? transport.data : null
  };
}

// Shows the stored settings. With `sent` (fieldValues() as a save sent
// them), what was typed since stays in the form. Resolves false when the
// settings cannot be read, else {kept}: true when typed values stayed.
export async function loadSettings(sent = null) {
  const stored = await readStored();
  if (stored.failure) {
    setStatus(
        describeFailure(t('mail.error.read'), stored.failure),
        'error');
    return false;
  }
  const typed = fieldValues();
  fillForm(stored.conf);
  fillTransport(stored.transport);
  settled();
  return {kept: sent !== null && keepEdits(sent, typed)};
}

// True when the stored settings are still those this page loaded.
async function storedUnchanged() {
  const stored = await readStored();
  if (stored.failure) return null;
  const same = JSON.stringify(stored.conf) === JSON.stringify(state.loaded) &&
      (stored.transport === null || state.transport === null ||
       stored.transport.revision === state.transport.revision);
  return same;
}

// Asks before notification mail goes off, since that clears the stored
// server and recipients. Resolves true to go on.
function confirmSwitchOff() {
  const stored = state.loaded;
  if (el.enableMail.checked || !stored.enable_mail) {
    return Promise.resolve(true);
  }
  const server = (stored.smtp_info && stored.smtp_info.server) || '';
  const mail = (stored.mail || []).filter((m) => m !== '');
  el.switchOffText.textContent = joinSentences([
    t('switch_off.text.clears', {server, recipients: joinAnd(mail)}),
    stored.send_welcome_mail ? t('switch_off.text.welcome') : '',
    t('switch_off.text.stays'),
  ]);
  return new Promise((resolve) => {
    const done = (answer) => {
      el.switchOffConfirm.onclick = null;
      el.switchOffCancel.onclick = null;
      el.switchOff.onclose = null;
      if (el.switchOff.open) el.switchOff.close();
      resolve(answer);
    };
    el.switchOffConfirm.onclick = () => done(true);
    el.switchOffCancel.onclick = () => done(false);
    el.switchOff.onclose = () => done(false);  // Escape
    el.switchOff.showModal();
    el.switchOffCancel.focus();
  });
}

export async function save() {
  if (state.busy) return;
  if (!state.loaded) return notLoaded();
  const keys =
      (el.enableMail.checked ? kMailFields : []).concat(kTransportFields);
  if (!checkFields(keys)) {
    setStatus(t('mail.error.marked'), 'error');
    return;
  }
  if (!(await confirmSwitchOff())) {
    setStatus(t('mail.error.stays-on'), '');
    el.enableMail.focus();
    return;
  }
  setBusy(true, el.save, t('common.saving'));
  setStatus(t('common.saving'), 'working');
  try {
    const unchanged = await storedUnchanged();
    if (unchanged === false) return showConflict();
    // Both requests are made of the form as it is now.
    const sent = fieldValues();
    const params = saveParams();
    const changes = transportChanges();
    const transportStored = Object.keys(changes).length > 0;
    if (transportStored) {
      changes.revision = state.transport.revision;
      const result = await callApi(kTransportApi, 'set', changes);
      if (!result.ok && result.code === kTransportChanged) {
        return showConflict();
      }
      if (!result.ok) return showTransportRefusal(result);
      // Stored now: a save again after the Conf set below failed is not
      // based on old settings, and sends these values no more.
      state.transport = result.data;
    }
    const result = await callApi(kConfApi, 'set', params);
    if (!result.ok) {
      setStatus(
          joinSentences([
            describeFailure(t('mail.error.save'), result),
            transportStored ? t('mail.error.save.partly') : '',
          ]),
          'error');
      return;
    }
    // What was typed while the requests ran is not in them: it stays in
    // the form instead of being replaced by the stored settings.
    const loaded = await loadSettings(sent);
    if (loaded) {
      setStatus(
          t(loaded.kept ? 'mail.saved.kept' : 'mail.saved'),
          'ok');
    }
    announce('nivo:settings-saved');
    loadEvents();
    refreshMailStatus();
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  } finally {
    setBusy(false, el.save);
  }
}

// A Transport value the device refused: mark its field.
function showTransportRefusal(result) {
  const param = result.data && result.data.param;
  const key =
      Object.keys(kTransportText).find((k) => kTransportText[k] === param);
  if (result.code === 4600 && key) {
    showFieldError(
        key, {text: t('mail.error.refused', {reason: result.data.reason})});
    focusField(el[key]);
  }
  setStatus(describeFailure(t('mail.error.save'), result), 'error');
}

export async function sendTest() {
  if (state.busy) return;
  if (!state.loaded) return notLoaded();
  if (!checkFields(kTestFields)) {
    setStatus(t('test.error.marked'), 'error');
    return;
  }
  const recipients = [el.mail1.value, el.mail2.value].filter((m) => m !== '');
  setBusy(true, el.sendTest, t('test.busy'));
  setStatus(t('test.sending'), 'working');
  try {
    // The encryption the form shows is used for the test, unsaved.
    const params = testParams();
    const {smtp_tls_mode: tlsMode, ...otherTransport} = transportChanges();
    if (tlsMode !== undefined) params.smtp_tls_mode = tlsMode;
    const result = await callApi(kMailApi, 'send_test', params);
    // The test mail is an item of the queue now: the Deliveries list and
    // the status line show it.
    document.dispatchEvent(new CustomEvent('nivo:test-mail-sent'));
    refreshMailStatus();
    const notes = [];
    if (el.senderName.value !== (state.loaded.sender_name || '') ||
        el.senderMail.value !== (state.loaded.sender_mail || '')) {
      notes.push(t('test.note.sender'));
    }
    if (Object.keys(otherTransport).length) {
      notes.push(t('test.note.transport'));
    }
    if (result.ok) {
      setStatus(
          joinSentences(
              [t('test.sent', {recipients: joinAnd(recipients)}), ...notes]),
          'ok');
    } else if (
        result.data && typeof result.data.err_msg === 'string' &&
        result.data.err_msg !== '') {
      setStatus(
          joinSentences(
              [describeSendFailure(result.data.err_msg, recipients), ...notes]),
          'error');
    } else {
      setStatus(describeFailure(t('test.failed'), result), 'error');
    }
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  } finally {
    setBusy(false, el.sendTest);
  }
}

export function resetForm() {
  if (!state.loaded) return;
  fillForm(state.loaded);
  fillTransport(state.transport);
  settled();
  setStatus(t('mail.reset.done'), '');
}

export async function reloadStored() {
  try {
    if (await loadSettings()) {
      setStatus(t('mail.reloaded'), 'ok');
      el.enableMail.focus();
    }
    loadEvents();
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  }
}
