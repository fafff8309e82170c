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

// The zone's offset from UTC at `ms` (milliseconds since the epoch), in ms.
function offsetAt(ms) {
  const parts = Object.fromEntries(
      new Intl
          .DateTimeFormat('en-US', {
            timeZone: zone,
            hourCycle: 'h23',
            year: 'numeric',
            month: 'numeric',
            day: 'numeric',
            hour: 'numeric',
            minute: 'numeric',
            second: 'numeric',
          })
          .formatToParts(new Date(ms))
          .map((p) => [p.type, Number(p.value)]));
  const asUtc = Date.UTC(
      parts.year, parts.month - 1, parts.day, parts.hour, parts.minute,
      parts.second);
  return asUtc - Math.floor(ms / 1000) * 1000;
}

// Seconds since the epoch of a wall-clock time typed in the device's zone
// ("2026-12-24T18:30", as a datetime-local field gives it); NaN when the
// text is no such time.
export function momentInZone(text) {
  const m = /^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d)/.exec(text || '');
  if (!m) return NaN;
  const wall = Date.UTC(m[1], m[2] - 1, m[3], m[4], m[5]);
  // Twice: the offset at the first guess may differ across a DST change.
  let ms = wall - offsetAt(wall);
  ms = wall - offsetAt(ms);
  return ms / 1000;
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
