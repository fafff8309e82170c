// Dates, times, durations and numbers, written one way everywhere on the
// page: through Intl, in the page's language, in the device's time zone.
//
// The zone is named once on the page (see zoneName()), so the moments
// themselves carry no zone.

import {language} from './i18n.js';

let zone = undefined;  // the browser's, until the device's is known

// Sets the device's IANA time zone ("Europe/Berlin"); unknown names keep
// the browser's.
export function setDeviceZone(name) {
  try {
    new Intl.DateTimeFormat(language, {timeZone: name});
    zone = name;
  } catch (e) {
    zone = undefined;
  }
}

export function zoneName() {
  return zone || Intl.DateTimeFormat().resolvedOptions().timeZone;
}

// A moment given in seconds since the epoch: "24 Dec 2026, 23:39:40".
export function formatMoment(seconds) {
  return new Intl
      .DateTimeFormat(language, {
        dateStyle: 'medium',
        timeStyle: 'medium',
        timeZone: zone,
      })
      .format(new Date(seconds * 1000));
}

// The same moment, shorter, for tables: "24 Dec, 23:39".
export function formatShortMoment(seconds) {
  return new Intl
      .DateTimeFormat(language, {
        day: 'numeric',
        month: 'short',
        hour: '2-digit',
        minute: '2-digit',
        timeZone: zone,
      })
      .format(new Date(seconds * 1000));
}

export function formatNumber(value) {
  return new Intl.NumberFormat(language).format(value);
}

// A length of time in its largest whole unit: "30 days", "90 minutes".
export function formatDuration(seconds) {
  const units = [
    ['day', 86400],
    ['hour', 3600],
    ['minute', 60],
    ['second', 1],
  ];
  for (const [unit, size] of units) {
    if (seconds >= size && seconds % size === 0) {
      return new Intl
          .NumberFormat(language, {style: 'unit', unit, unitDisplay: 'long'})
          .format(seconds / size);
    }
  }
  return new Intl
      .NumberFormat(language, {style: 'unit', unit: 'second', unitDisplay: 'long'})
      .format(seconds);
}
