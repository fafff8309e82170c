// The CA certificate of a private server: stored from the box or a file,
// or removed, through the Transport API.

import {callApi, SessionEnded} from './api.js';
import {setBusy} from './controls.js';
import {el} from './elements.js';
import {loadEvents} from './events.js';
import {state} from './form_state.js';
import {isDirty, snapshot} from './form_values.js';
import {t} from './i18n.js';
import {kTransportApi, kTransportChanged} from './settings_fields.js';
import {describeFailure, setStatus, showCaError, showCaInfo, showConflict} from './views.js';

// Stores the certificate `pem`, or removes the stored one (`remove`); an
// empty box is no certificate to store, and removes nothing.
export async function storeCa(pem, remove = false) {
  if (state.busy || !state.transport) return;
  if (!remove && pem.trim() === '') {
    showCaError(t('mail.ca.error.empty'));
    el.caPem.focus();
    return;
  }
  setBusy(
      true, pem ? el.caStore : el.caRemove,
      t(pem ? 'mail.ca-store.busy' : 'mail.ca-remove.busy'));
  try {
    const result = await callApi(
        kTransportApi, 'set',
        {ca_cert: pem, revision: state.transport.revision});
    if (result.ok) {
      const dirty = isDirty();
      state.transport = result.data;
      showCaInfo(result.data.ca_cert);
      el.caPem.value = '';
      el.caFile.value = '';
      showCaError('');
      if (!dirty) state.clean = snapshot();
      setStatus(t(pem ? 'mail.ca.stored' : 'mail.ca.removed'), 'ok');
      // The Remove button that had the focus is hidden now.
      if (!pem) el.caPem.focus();
      loadEvents();
    } else if (result.code === kTransportChanged) {
      showConflict();
    } else if (result.code === 4600 && result.data && result.data.reason) {
      showCaError(t('mail.ca.error.refused', {reason: result.data.reason}));
      el.caPem.focus();
    } else {
      setStatus(
          describeFailure(t('mail.ca.error.failed'), result), 'error');
    }
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  } finally {
    setBusy(false, pem ? el.caStore : el.caRemove);
  }
}

// The text of a chosen certificate file; null when it is too large to be
// one. The device checks what it holds.
export async function pemFileText(file) {
  if (file.size > 60000) return null;
  return file.text();
}

export async function readCaFile() {
  const file = el.caFile.files && el.caFile.files[0];
  if (!file) return;
  const text = await pemFileText(file);
  if (text === null) {
    showCaError(t('mail.ca.error.large'));
    return;
  }
  el.caPem.value = text;
  showCaError('');
}
