// The device's time zone: every moment on the page is written in it
// (format.js), and the page names it once, here.

import {setDeviceZone, zoneName} from './format.js';
import {t} from './i18n.js';

// `name`: the IANA zone the device answered ("time_zone"), if any.
export function showDeviceZone(name) {
  if (typeof name === 'string' && name !== '') setDeviceZone(name);
  const note = document.getElementById('zone-note');
  note.textContent = t('page.zone', {zone: zoneName()});
  note.hidden = false;
}
