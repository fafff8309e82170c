// The delivery-failure banner's lines. With the queue's `failing` list
// ([{destination, since, last_failure}]) one line per destination that
// fails, named as the queue names it: "Group ops: ...", "Target pager: ...",
// "Mail to a@example.com, b@example.com: ..."; without it, the one line of
// `failing_since` and `last_failure`.
//
// The words come from `say` (i18n.js's t, or a stand-in of it), so that
// these functions need no page.

// {kind: 'group' | 'target' | 'mail', name} of a destination as the queue
// gives it: "group ops", "target pager", "to a@example.com, ..." (the
// addresses of explicit recipients), also "group:ops" or {"group": "ops"};
// a destination the queue names otherwise is mail to what it names.
export function destinationOf(destination) {
  if (destination && typeof destination === 'object') {
    if (destination.group != null) {
      return {kind: 'group', name: String(destination.group)};
    }
    if (destination.target != null) {
      return {kind: 'target', name: String(destination.target)};
    }
    return {kind: 'mail', name: ''};
  }
  const text = String(destination ?? '');
  const named = /^(group|target)[: ](.+)$/.exec(text);
  if (named) return {kind: named[1], name: named[2]};
  const to = /^to (.+)$/.exec(text);
  return {kind: 'mail', name: to ? to[1] : text};
}

// The banner's lines for `delivery`, [] when nothing fails; `clock` words a
// unix time.
export function failureLines(delivery, clock, say) {
  if (!delivery) return [];
  const failing = Array.isArray(delivery.failing) ? delivery.failing : null;
  if (failing && failing.length) {
    return failing.map((entry) => {
      const {kind, name} = destinationOf(entry.destination);
      const since = clock(entry.since);
      const failure = entry.last_failure || '';
      if (kind !== 'mail') {
        return say(`deliveries.banner.${kind}`, {name, since, failure});
      }
      return say('deliveries.banner.destination', {
        destination: name || say('deliveries.banner.a_destination'),
        since,
        failure,
      });
    });
  }
  if (!delivery.failing_since) return [];
  return [say('deliveries.banner.all', {
    since: clock(delivery.failing_since),
    failure: delivery.last_failure || '',
  })];
}
