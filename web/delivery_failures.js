// The delivery-failure banner's lines. With the queue's `failing` list
// ([{destination, since, last_failure}]) one line per destination that
// fails ("Mail to group ops: not delivered since 14:02: ..."); without it,
// the one line of `failing_since` and `last_failure`.
//
// The words come from `say` (i18n.js's t, or a stand-in of it), so that
// these functions need no page.

// "group ops" for "group ops", "group:ops" or {"group": "ops"}; the
// addresses alone for explicit recipients ("to a@example.com, ..."); a
// destination the queue names otherwise is shown as it is.
export function destinationWords(destination, say) {
  if (destination && typeof destination === 'object') {
    if (destination.group != null) {
      return say('deliveries.route.group', {name: destination.group});
    }
    if (destination.target != null) {
      return say('deliveries.route.target', {name: destination.target});
    }
    return '';
  }
  const text = String(destination ?? '');
  const kind = /^(group|target)[: ](.+)$/.exec(text);
  if (kind) return say(`deliveries.route.${kind[1]}`, {name: kind[2]});
  const to = /^to (.+)$/.exec(text);
  return to ? to[1] : text;
}

// The banner's lines for `delivery`, [] when nothing fails; `clock` words a
// unix time.
export function failureLines(delivery, clock, say) {
  if (!delivery) return [];
  const failing = Array.isArray(delivery.failing) ? delivery.failing : null;
  if (failing && failing.length) {
    return failing.map((entry) => {
      const where = destinationWords(entry.destination, say);
      return say('deliveries.banner.destination', {
        destination: where || say('deliveries.banner.a_destination'),
        since: clock(entry.since),
        failure: entry.last_failure || '',
      });
    });
  }
  if (!delivery.failing_since) return [];
  return [say('deliveries.banner.all', {
    since: clock(delivery.failing_since),
    failure: delivery.last_failure || '',
  })];
}
