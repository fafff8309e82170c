// The Deliveries section's filters: status, severity (this and more
// severe) and event, as Queue/list takes them. The event choices come
// from the catalog (Events/list); where the device has none, only the
// status filter shows.

import {callApi} from './api.js';
import {t} from './i18n.js';

const kEventsApi = 'NIVO.Core.Notification.Events';
const kSeverities = ['critical', 'error', 'warning', 'notice', 'info'];

export const kStatusWords = Object.fromEntries([
  'queued',
  'sending',
  'sent',
  'retrying',
  'failed',
  'held',
  'not_sent',
  'unmatched',
  'suppressed',
  'dropped',
].map((status) => [status, t(`deliveries.status.${status}`)]));

// What holds a `held` item back.
export const kHoldWords =
    Object.fromEntries(['limit', 'digest', 'quiet', 'mute'].map(
        (hold) => [hold, t(`deliveries.hold.${hold}`)]));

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
  const status =
      select('deliveries-filter-status', t('deliveries.filter.status'), [
        ['', t('deliveries.filter.any_status')],
        ...Object.entries(kStatusWords),
      ]);
  const severity =
      select('deliveries-filter-severity', t('deliveries.filter.severity'), [
        ['', t('deliveries.filter.any_severity')],
        ...kSeverities.map(
            (s) => [s, s === 'critical' ? s : t('deliveries.filter.or_worse', {
                      severity: s
                    })]),
      ]);
  const event = select(
      'deliveries-filter-event', t('deliveries.filter.event'),
      [['', t('deliveries.filter.any_event')]]);
  severity.field.hidden = true;
  event.field.hidden = true;
  const node = document.createElement('div');
  node.className = 'deliveries-filters';
  node.setAttribute('role', 'group');
  node.setAttribute('aria-label', t('deliveries.filter.show_only'));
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
          new Option(t('deliveries.filter.any_event'), ''),
          ...events.map((e) => new Option(e.name, e.name)));
      event.control.value = chosen;
      severity.field.hidden = false;
      event.field.hidden = false;
    },
  };
}
