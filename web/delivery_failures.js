// The delivery-failure banner's lines. With the queue's `failing` list
// ([{destination, since, last_failure}]) one line per destination that
// fails ("Mail to group ops: not delivered since 14:02: ..."); without it,
// the one line of `failing_since` and `last_failure`.

// "group ops" for "group ops", "group:ops" or {"group": "ops"}; the
// addresses alone for explicit recipients ("to a@example.com, ..."); a
// destination the queue names otherwise is shown as it is.
export function destinationWords(destination) {
  if (destination && typeof destination === 'object') {
    if (destination.group != null) return `group ${destination.group}`;
    if (destination.target != null) return `target ${destination.target}`;
    return '';
  }
  const text = String(destination ?? '');
  const kind = /^(group|target)[: ](.+)$/.exec(text);
  if (kind) return `${kind[1]} ${kind[2]}`;
  const to = /^to (.+)$/.exec(text);
  return to ? to[1] : text;
}

// The banner's lines for `delivery`, [] when nothing fails; `clock` words a
// unix time.
export function failureLines(delivery, clock) {
  if (!delivery) return [];
  const failing = Array.isArray(delivery.failing) ? delivery.failing : null;
  if (failing && failing.length) {
    return failing.map((entry) => {
      const where = destinationWords(entry.destination);
      return `Mail to ${where || 'a destination'}: not delivered since ` +
          `${clock(entry.since)}: ${entry.last_failure || ''}`;
    });
  }
  if (!delivery.failing_since) return [];
  return [
    'Notifications are not being delivered since ' +
        `${clock(delivery.failing_since)}: ${delivery.last_failure || ''}`,
  ];
}
