// The status line at the top of the page: is notification mail working?
//
// It reads the queue ("NIVO.Core.Notification.Mail.Queue" / list, newest
// first) and tells the last notification delivered, or since when
// notifications fail and why. It stays hidden where the device has no queue,
// and on a failure that the Deliveries section's banner already tells.
// Beside it, a notice tells when the queue's database was found damaged and
// replaced (`delivery.repaired` of the list), for as long as the queue
// reports it.

import {callApi, SessionEnded} from './api.js';
import {formatMoment, formatNumber} from './format.js';
import {t} from './i18n.js';
import {joinSentences} from './wording.js';

const kQueueApi = 'NIVO.Core.Notification.Mail.Queue';
const kFailing = new Set(['retrying', 'failed']);

const line = () => document.getElementById('mail-status');
const repairNotice = () => document.getElementById('queue-repaired');

// Seconds since 1970 of a time the queue gives as a number or as text.
function secondsOf(value) {
  if (typeof value === 'number') return value;
  const parsed = Date.parse(value);
  return Number.isNaN(parsed) ? null : parsed / 1000;
}

function whenText(value) {
  const seconds = secondsOf(value);
  return seconds === null ? t('status.time.unknown') : formatMoment(seconds);
}

function recipients(item) {
  const to = Array.isArray(item.to) ? item.to.join(', ') : item.to;
  return to || t('status.recipients.stored');
}

// The line for a queue listing, newest item first, and the queue's own
// account of its health (`delivery`: failing_since, last_failure) when it
// gives one.
export function describeQueue(items, delivery = null) {
  if (delivery && delivery.failing_since != null) {
    return {
      kind: 'error',
      text: t('status.failing', {
        since: whenText(delivery.failing_since),
        reason: delivery.last_failure || t('status.reason.none'),
      }),
    };
  }
  // A test mail may have used settings not saved yet: its failure says
  // nothing of the notifications, and is told as its own.
  if (items.length && items[0].kind === 'test' &&
      items[0].status === 'failed') {
    return {
      kind: 'error',
      key: 'deliveries.status_line.test_failed',
      params: {
        to: recipients(items[0]),
        when: whenText(items[0].queued_at),
        reason: items[0].last_reply || '',
      },
    };
  }
  const failing = (item) => item.kind !== 'test' &&
      (kFailing.has(item.status) ||
       (item.status === 'queued' && item.attempts > 0 && item.last_reply));
  const lastSent = items.findIndex((item) => item.status === 'sent');
  const since =
      (lastSent < 0 ? items : items.slice(0, lastSent)).filter(failing);
  if (since.length) {
    const oldest = since[since.length - 1];
    const reason = since[0].last_reply || t('status.reason.none');
    return {
      kind: 'error',
      text: t('status.failing', {since: whenText(oldest.queued_at), reason}),
    };
  }
  if (lastSent >= 0) {
    const item = items[lastSent];
    const when = item.sent_at ?? item.last_attempt ?? item.queued_at;
    // A test mail's line is a text of the page's catalog (`key`, `params`),
    // looked up where the page shows it.
    if (item.kind === 'test') {
      return {
        kind: 'ok',
        key: 'deliveries.status_line.test_sent',
        params: {to: recipients(item), when: whenText(when)},
      };
    }
    return {
      kind: 'ok',
      text: t('status.working', {
        subject: item.subject,
        to: recipients(item),
        when: whenText(when),
      }),
    };
  }
  return {kind: '', text: t('status.none')};
}

// The notice for `repaired` ({at, set_aside, recovered} of the queue's
// `delivery`), or '' when the queue reports no repair. A member it lacks is
// left out of the notice.
export function describeRepair(repaired) {
  if (!repaired || typeof repaired !== 'object') return '';
  const at = secondsOf(repaired.at);
  const parts = [
    at === null ? t('status.repaired') :
                  t('status.repaired.at', {at: formatMoment(at)}),
  ];
  const count = repaired.recovered;
  if (Number.isInteger(count) && count >= 0) {
    parts.push(
        count === 0 ?
            t('status.recovered.none') :
            t('status.recovered', {count, number: formatNumber(count)}));
  }
  if (typeof repaired.set_aside === 'string' && repaired.set_aside !== '') {
    parts.push(t('status.set-aside', {file: repaired.set_aside}));
  }
  return joinSentences(parts);
}

function showRepair(delivery) {
  const text = describeRepair(delivery && delivery.repaired);
  const target = repairNotice();
  target.textContent = text;
  target.hidden = text === '';
}

export async function refreshMailStatus() {
  try {
    const result = await callApi(kQueueApi, 'list', {limit: 50});
    const target = line();
    if (!result.ok || !result.data || !Array.isArray(result.data.items)) {
      target.hidden = true;
      showRepair(null);
      return;
    }
    showRepair(result.data.delivery);
    const described =
        describeQueue(result.data.items, result.data.delivery || null);
    const {kind} = described;
    // Loaded here, not at the top: describeQueue is also used without a page.
    const text = described.key ?
        (await import('./i18n.js')).t(described.key, described.params) :
        described.text;
    // The Deliveries section (deliveries.js) shows the queue's own failure
    // account as a banner: this line does not repeat it.
    const bannerTells = result.data.delivery &&
        result.data.delivery.failing_since != null &&
        document.querySelector('script[src$="deliveries.js"]');
    if (kind === 'error' && bannerTells) {
      target.hidden = true;
      return;
    }
    // Only a change is written: a screen reader announces every write.
    if (target.textContent !== text) target.textContent = text;
    target.className = 'status-line' + (kind ? ` ${kind}` : '');
    target.hidden = false;
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
  }
}

const kRefreshMs = 30000;
let timer = null;

// Keeps the line current while the settings are shown.
export function startMailStatus() {
  if (timer === null) timer = setInterval(refreshMailStatus, kRefreshMs);
  return refreshMailStatus();
}

export function hideMailStatus() {
  clearInterval(timer);
  timer = null;
  line().hidden = true;
  showRepair(null);
}
