// The form's field checks (rules.js) as the administrator meets them: early
// faults while typing, the others once a field was left or a request is
// made.

import {authChanged} from './auth_view.js';
import {durationText, isDuration} from './duration_field.js';
import {el} from './elements.js';
import {state} from './form_state.js';
import {rules} from './rules.js';
import {kChecked, kTransportFields, kTransportText, ruleOf} from './settings_fields.js';
import {showFieldError} from './views.js';

function isInUse(key) {
  if (key === 'authUser' || key === 'authPass') {
    return authChanged() && el.authEnable.checked;
  }
  if (kTransportFields.includes(key)) {
    return state.transport !== null && kTransportText[key] in state.transport;
  }
  return true;
}

// Checks one field; shows only early faults unless `all` (or the field has
// been left once). Returns the fault, shown or not.
export function checkField(key, all) {
  if (!isInUse(key)) {
    showFieldError(key, null);
    return null;
  }
  const input = el[key];
  const fault = rules[ruleOf[key] || key](
      isDuration(input) ? durationText(input) : input.value);
  const show = fault && (all || fault.early || state.left.has(key));
  showFieldError(key, show ? fault : null);
  return fault;
}

// Brings a field and its label into view (on a phone the label sits above
// the field, off screen otherwise) and gives it the focus.
export function focusField(input) {
  if (el.advanced.contains(input)) el.advanced.open = true;
  const box = input.closest('.field') || input;
  box.scrollIntoView({block: 'start'});
  input.focus({preventScroll: true});
}

// Checks the named fields, marks every fault, focuses the first one.
export function checkFields(keys) {
  let first = null;
  for (const key of kChecked) {
    if (!keys.includes(key)) continue;
    if (checkField(key, true) && !first) first = key;
  }
  if (first) focusField(el[first]);
  return first === null;
}
