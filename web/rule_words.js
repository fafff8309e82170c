// A rule's members in words, for the Rules table and the preview.

export const kDays = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
export const kDayNames = {
  mon: 'Mon',
  tue: 'Tue',
  wed: 'Wed',
  thu: 'Thu',
  fri: 'Fri',
  sat: 'Sat',
  sun: 'Sun',
};

// "45 s", "5 min", "2 h", "1 d", or "90 min" where a larger unit does not
// divide the seconds.
export function duration(seconds) {
  const units = [[86400, 'd'], [3600, 'h'], [60, 'min']];
  for (const [size, unit] of units) {
    if (seconds >= size && seconds % size === 0) {
      return `${seconds / size} ${unit}`;
    }
  }
  return `${seconds} s`;
}

export function severityWords(min) {
  if (min === 'critical') return 'critical only';
  if (min === 'info') return 'every severity';
  return `${min} or worse`;
}

export function eventWords(events) {
  return events && events.length ? events.join(', ') : 'every event';
}

// "Mon–Fri", "Mon, Wed, Sat–Sun", "every day": runs of three or more
// consecutive days as a range.
export function dayWords(days) {
  const set = new Set(days);
  if (kDays.every((d) => set.has(d))) return 'every day';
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
  if (!calendar) return 'always';
  const overnight = calendar.to < calendar.from ? ' (over midnight)' : '';
  const range = `${dayWords(calendar.days || [])} ${calendar.from}–` +
      `${calendar.to}${overnight}`;
  const outside = calendar.mode === 'outside';
  if (calendar.action === 'hold') {
    return `held ${outside ? 'outside' : 'during'} ${range}, sent when it ends`;
  }
  return `${outside ? 'outside' : 'only'} ${range}`;
}

// The digest, repeat suppression and limit, e.g. "digest every 1 h;
// repeats within 10 min not resent; at most 5 per 1 h".
export function deliveryWords(rule) {
  const parts = [];
  if (rule.digest_every > 0) {
    parts.push(`digest every ${duration(rule.digest_every)}`);
  }
  if (rule.repeat_after > 0) {
    parts.push(`repeats within ${duration(rule.repeat_after)} not resent`);
  }
  if (rule.limit > 0) {
    const window =
        rule.limit_window > 0 ? ` per ${duration(rule.limit_window)}` : '';
    parts.push(`at most ${rule.limit}${window}`);
  }
  return parts.length ? parts.join('; ') : 'each at once, the global limit';
}

export function groupWords(rule) {
  const names = [...(rule.groups || []), ...(rule.targets || [])];
  return names.length ? names.join(', ') : 'nobody';
}
