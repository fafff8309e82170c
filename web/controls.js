// Which controls are on: the mail settings while notification mail is off,
// the buttons while a request runs.

import {el} from './elements.js';
import {state} from './form_state.js';
import {refreshPlainWarning} from './encryption.js';

export function refreshEnabledView() {
  const on = el.enableMail.checked;
  for (const fieldset of el.mailSettings.querySelectorAll('fieldset')) {
    if (fieldset.parentElement === el.mailSettings) fieldset.disabled = !on;
  }
  el.mailSettings.classList.toggle('off', !on);
  el.sendTest.disabled = !on;
  // Busy buttons stay focusable, so keyboard focus is not lost meanwhile.
  for (const button of [el.save, el.sendTest, el.caStore, el.caRemove]) {
    button.setAttribute('aria-disabled', state.busy ? 'true' : 'false');
  }
  refreshPlainWarning();
}

export function setBusy(busy, button, label) {
  state.busy = busy;
  el.form.setAttribute('aria-busy', busy ? 'true' : 'false');
  if (button) {
    if (busy) {
      button.dataset.label = button.textContent;
      button.textContent = label;
      button.classList.add('working');
    } else {
      button.textContent = button.dataset.label || button.textContent;
      button.classList.remove('working');
    }
  }
  refreshEnabledView();
}
