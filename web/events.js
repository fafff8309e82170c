// The list of recent changes to the mail settings, from the event log.

import {endSession, readJson, session} from './api.js';
import {formatMoment} from './format.js';
import {t} from './i18n.js';

// Event codes the mail settings, the OAuth sign-in and the rules, groups and
// mute write; the log may hold others.
const kMailEvents = [[0x11801002, 0x1180100e], [0x11802001, 0x118020ff]];
const kEventsShown = 10;

const isMailEvent = (code) =>
    kMailEvents.some(([lo, hi]) => code >= lo && code <= hi);

export async function loadEvents() {
  const status = document.getElementById('events-status');
  const list = document.getElementById('events-list');
  let response;
  try {
    response = await fetch('webapi/events?limit=100', {
      headers: {'X-CSRF-Token': session.csrf},
      credentials: 'same-origin',
      cache: 'no-store',
    });
  } catch (e) {
    status.textContent = t('events.unreachable');
    return;
  }
  if (response.status === 401) {
    endSession(t('session.ended'));
    return;
  }
  const body = await readJson(response);
  if (!response.ok || !body || !Array.isArray(body.data)) {
    status.textContent = t('events.unreadable', {code: response.status});
    return;
  }
  const events =
      body.data.filter((e) => isMailEvent(e.code)).slice(0, kEventsShown);
  list.replaceChildren(...events.map((event) => {
    const item = document.createElement('li');
    const time = document.createElement('time');
    time.dateTime = new Date(event.time * 1000).toISOString();
    time.textContent = formatMoment(event.time);
    const text = document.createElement('span');
    text.className = 'event-text';
    text.textContent = event.message;
    item.append(time, text);
    return item;
  }));
  status.textContent = events.length ? '' : t('events.none');
}
