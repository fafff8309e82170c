// The Deliveries section's filters: status, severity (this and more
// severe) and event, as Queue/list takes them. The event choices come
// from the catalog (Events/list); where the device has none, only the
// status filter shows.

import {callApi} from './api.js';

const kEventsApi = 'NIVO.Core.Notification.Events';
const kSeverities = ['critical', 'error', 'warning', 'notice', 'info'];

export const kStatusWords = {
  queued: 'Queued',
  sending: 'Sending',
  sent: 'Sent',
  retrying: 'Retrying',
  failed: 'Failed',
  held: 'Held',
  not_sent: 'Not sent',
  unmatched: 'Unmatched (no rule)',
  suppressed: 'Suppressed (a repeat)',
  dropped: 'Dropped (muted)',
};

// What holds a `held` item back.
export const kHoldWords = {
  limit: 'Held (mail limit)',
  digest: 'Held (digest)',
  quiet: 'Held (quiet hours)',
  mute: 'Held (muted)',
};

function select(id, label, options) {
  const field = document.createElement('div');
  field.className = 'field';
  const caption = document.createElement('label');
  caption.htmlFor = id;
  caption.textContent = label;
  const control = document.createElement('select');
  control.id = id;
  for (const [value, text] of options) control.append(new Option(text, value));
  field.append(caption, control);
  return {field, control};
}

// The filters' controls, calling `onChange` after each change.
export function makeFilters(onChange) {
  const status = select('deliveries-filter-status', 'Status', [
    ['', 'Any status'],
    ...Object.entries(kStatusWords),
  ]);
  const severity = select('deliveries-filter-severity', 'Severity', [
    ['', 'Any severity'],
    ...kSeverities.map((s) => [s, s === 'critical' ? s : `${s} or worse`]),
  ]);
  const event = select('deliveries-filter-event', 'Event', [['', 'Any event']]);
  severity.field.hidden = true;
  event.field.hidden = true;
  const node = document.createElement('div');
  node.className = 'deliveries-filters';
  node.setAttribute('role', 'group');
  node.setAttribute('aria-label', 'Show only');
  node.append(status.field, severity.field, event.field);
  for (const {control} of [status, severity, event]) {
    control.addEventListener('change', onChange);
  }
  return {
    node,
    // Queue/list's filter members as chosen now.
    params() {
      const params = {};
      if (status.control.value) params.status = status.control.value;
      if (severity.control.value) params.severity = severity.control.value;
      if (event.control.value) params.event = event.control.value;
      return params;
    },
    // Reads the catalog once per sign-in; shows the severity and event
    // filters where the device has one.
    async loadEvents() {
      const answer = await callApi(kEventsApi, 'list', {});
      const events = answer.ok && answer.data && answer.data.events;
      if (!Array.isArray(events)) return;
      const chosen = event.control.value;
      event.control.replaceChildren(
          new Option('Any event', ''),
          ...events.map((e) => new Option(e.name, e.name)));
      event.control.value = chosen;
      severity.field.hidden = false;
      event.field.hidden = false;
    },
  };
}
