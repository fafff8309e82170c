// Durations typed as a whole number and a unit (seconds, minutes, hours,
// days): a text field "<id>" with its unit chooser "<id>-unit" beside it.
// The API still takes seconds; a stored value shows in its largest whole
// unit, 0 in minutes.

import {t} from './i18n.js';

export const kUnitSeconds = {s: 1, min: 60, h: 3600, d: 86400};
const kLargestFirst = ['d', 'h', 'min', 's'];

const unitOf = (input) => document.getElementById(`${input.id}-unit`);

export function isDuration(input) {
  return unitOf(input) !== null;
}

export function showDuration(input, seconds) {
  const value = Number(seconds);
  const unit = !Number.isInteger(value) || value <= 0 ?
      'min' :
      kLargestFirst.find((u) => value % kUnitSeconds[u] === 0);
  unitOf(input).value = unit;
  input.value = Number.isInteger(value) ? String(value / kUnitSeconds[unit]) :
                                          String(seconds ?? '');
}

// The seconds typed, as text for the checks: a whole number times its
// unit; anything else as typed, for the check to refuse.
export function durationText(input) {
  const typed = input.value.trim();
  if (!/^[0-9]{1,9}$/.test(typed)) return input.value;
  return String(Number(typed) * kUnitSeconds[unitOf(input).value]);
}

export function durationSeconds(input) {
  return Number(durationText(input));
}

// Fills every unit chooser under `root` and names it after its field.
export function startDurations(root = document) {
  for (const select of root.querySelectorAll('select.unit')) {
    const input = document.getElementById(select.id.replace(/-unit$/, ''));
    select.replaceChildren(...Object.keys(kUnitSeconds).map(
        (u) => new Option(t(`duration.unit.${u}`), u)));
    select.value = 'min';
    const label = document.querySelector(`label[for="${input.id}"]`);
    select.setAttribute(
        'aria-label',
        t('duration.unit.label', {field: label ? label.textContent.trim() : ''}));
    // The field's help tells about the unit too.
    const help = document.getElementById(`${input.id}-help`);
    if (help) select.setAttribute('aria-describedby', help.id);
  }
}
