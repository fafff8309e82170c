// A rule's members in words, for the Rules table and the preview.

import {formatNumber} from './format.js';
import {t} from './i18n.js';

export const kDays = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
// A day's short name in the page's language ("Mon").
export const kDayNames = Object.fromEntries(kDays.map((d) => [d, t(`days.${d}`)]));

// "45 s", "5 min", "2 h", "1 d", or "90 min" where a larger unit does not
// divide the seconds.
export function duration(seconds) {
  const units = [[86400, 'd'], [3600, 'h'], [60, 'min']];
  for (const [size, unit] of units) {
    if (seconds >= size && seconds % size === 0) {
      return t(`duration.short.${unit}`, {n: formatNumber(seconds / size)});
    }
  }
  return t('duration.short.s', {n: formatNumber(seconds)});
}

export function severityWords(min) {
  if (min === 'critical') return t('rules.words.critical');
  if (min === 'info') return t('rules.words.every-severity');
  return t('rules.words.or-worse', {severity: min});
}

export function eventWords(events) {
  return events && events.length ? events.join(', ') : t('rules.words.every-event');
}

// "Mon–Fri", "Mon, Wed, Sat–Sun", "every day": runs of three or more
// consecutive days as a range.
export function dayWords(days) {
  const set = new Set(days);
  if (kDays.every((d) => set.has(d))) return t('rules.words.every-day');
  const parts = [];
  for (let i = 0; i < kDays.length;) {
    if (!set.has(kDays[i])) {
      ++i;
      continue;
    }
    let j = i;
    while (j + 1 < kDays.length && set.has(kDays[j + 1])) ++j;
    if (j - i >= 2) {
      parts.push(`${kDayNames[kDays[i]]}–${kDayNames[kDays[j]]}`);
    } else {
      for (let k = i; k <= j; ++k) parts.push(kDayNames[kDays[k]]);
    }
    i = j + 1;
  }
  return parts.join(', ');
}

export function scheduleWords(calendar) {
  if (!calendar) return t('rules.words.always');
  const range = t(
      calendar.to < calendar.from ? 'rules.words.range.overnight' :
                                    'rules.words.range',
      {days: dayWords(calendar.days || []), from: calendar.from, to: calendar.to});
  const outside = calendar.mode === 'outside';
  if (calendar.action === 'hold') {
    return t(outside ? 'rules.words.held.outside' : 'rules.words.held.during',
             {range});
  }
  return t(outside ? 'rules.words.outside' : 'rules.words.only', {range});
}

// The digest, repeat suppression and limit, e.g. "digest every 1 h;
// repeats within 10 min not resent; at most 5 per 1 h".
export function deliveryWords(rule) {
  const parts = [];
  if (rule.digest_every > 0) {
    parts.push(t('rules.words.digest', {every: duration(rule.digest_every)}));
  }
  if (rule.repeat_after > 0) {
    parts.push(
        t('rules.words.repeats', {within: duration(rule.repeat_after)}));
  }
  if (rule.limit > 0) {
    parts.push(
        rule.limit_window > 0 ?
            t('rules.words.limit.window',
              {
                limit: formatNumber(rule.limit),
                window: duration(rule.limit_window),
              }) :
            t('rules.words.limit', {limit: formatNumber(rule.limit)}));
  }
  return parts.length ? parts.join(t('rules.words.separator')) :
                        t('rules.words.at-once');
}

// "group ops (a@example.com, b@example.com)"; `where` alone without
// addresses.
export function withAddresses(where, addresses) {
  return addresses.length ?
      t('rules.words.with-addresses',
        {where, addresses: addresses.join(t('list.separator'))}) :
      where;
}

export function groupWords(rule) {
  const names = [...(rule.groups || []), ...(rule.targets || [])];
  return names.length ? names.join(', ') : t('rules.words.nobody');
}
