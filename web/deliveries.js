// The Deliveries section and the delivery-failure banner of the settings
// page. The section's content is made here, and the banner (at the top of
// <main>) exists only while deliveries fail, so that other parts of the page
// can tell by its presence; while an administrator is signed in
// ("nivo:signed-in" until "nivo:signed-out", api.js) the
// "NIVO.Core.Notification.Mail.Queue" list is polled, with the filters the
// administrator chose. Everything the device sends is put in as text, never
// as markup.

import {callApi, session, SessionEnded} from './api.js';
import {kHoldWords, kStatusWords, makeFilters} from './deliveries_filters.js';
import {failureLines} from './delivery_failures.js';

const kQueue = 'NIVO.Core.Notification.Mail.Queue';
const kPollMs = 3000;
const kLimit = 50;

let timer = null;
let filters = null;
let busy = false;
let signedIn = false;
// What the last Retry or Remove came to; it stays through the polls until
// the next action, so that it can be read.
let notice = '';

function make(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
}

// The section's content (in the page's section#deliveries, or a new one at
// the end of <main>).
function elements() {
  const main = document.querySelector('main') || document.body;
  let section = document.getElementById('deliveries');
  if (!section) {
    section = make('section', {id: 'deliveries'});
    section.setAttribute('aria-labelledby', 'deliveries-title');
    section.hidden = true;
    main.append(section);
  }
  if (!section.querySelector('#deliveries-rows')) {
    let title = section.querySelector('#deliveries-title');
    if (!title) {
      title = make('h2', {id: 'deliveries-title', textContent: 'Deliveries'});
    }
    const retryAll = make('button', {
      type: 'button',
      id: 'deliveries-retry-all',
      className: 'quiet',
      textContent: 'Retry all waiting',
    });
    const refresh = make('button', {
      type: 'button',
      id: 'deliveries-refresh',
      className: 'quiet',
      textContent: 'Refresh',
    });
    filters = makeFilters(() => {
      notice = '';
      poll();
    });
    const status = make('p', {id: 'deliveries-status', className: 'note'});
    status.setAttribute('role', 'status');
    const table = make('table', {id: 'deliveries-table'}, [
      make(
          'thead', {},
          [make(
              'tr', {},
              [
                'Queued',
                'Subject',
                'To',
                'Status',
                'Attempts',
                'Next attempt',
                'Last reply',
                'Actions',
              ].map((text) => make('th', {scope: 'col', textContent: text})))]),
      make('tbody', {id: 'deliveries-rows'}),
    ]);
    // The table may scroll sideways on a narrow screen: its frame can take
    // the focus, so that keyboard users can scroll it too.
    const frame =
        make('div', {className: 'table-scroll', tabIndex: 0}, [table]);
    frame.setAttribute('role', 'region');
    frame.setAttribute('aria-label', 'Deliveries, newest first');
    section.replaceChildren(
        make('div', {className: 'section-head'}, [title, retryAll, refresh]),
        filters.node, status, frame);
    retryAll.addEventListener('click', () => act('retry', {}));
    refresh.addEventListener('click', () => {
      notice = '';
      poll();
    });
  }
  return {
    section,
    frame: section.querySelector('.table-scroll'),
    rows: section.querySelector('#deliveries-rows'),
    status: section.querySelector('#deliveries-status'),
  };
}

// "14:02" today, else "23 Dec 14:02".
function clock(seconds) {
  if (seconds === null || seconds === undefined) return '';
  const when = new Date(seconds * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  const time = pad(when.getHours()) + ':' + pad(when.getMinutes());
  if (when.toDateString() === new Date().toDateString()) return time;
  return when.toLocaleDateString([], {day: 'numeric', month: 'short'}) + ' ' +
      time;
}

function reasonOf(answer) {
  return answer.data && answer.data.reason ? ': ' + answer.data.reason : '.';
}

// Shows the failure banner while `delivery` says deliveries fail; removes
// it otherwise.
function showBanner(delivery) {
  let banner = document.getElementById('delivery-banner');
  const lines = failureLines(delivery, clock);
  if (!lines.length) {
    if (banner) banner.remove();
    return;
  }
  if (!banner) {
    banner = make('div', {id: 'delivery-banner', className: 'message error'});
    banner.setAttribute('role', 'alert');
    (document.querySelector('main') || document.body).prepend(banner);
  }
  // The same words are not put in again: a screen reader would repeat them
  // at every poll.
  const text = lines.join('\n');
  if (banner.dataset.text === text) return;
  banner.dataset.text = text;
  banner.replaceChildren(
      lines.length === 1 ?
          make('p', {textContent: lines[0]}) :
          make('ul', {}, lines.map((line) => make('li', {textContent: line}))));
}

// "DiskFailed, critical · rule ops → group ops" for an item routed by the
// rules; nothing for one without these members.
function routeNote(item) {
  const what = [item.event, item.severity].filter(Boolean).join(', ');
  const where = item.group != null ? `group ${item.group}` :
      item.target != null ? `target ${item.target}` :
                            '';
  const by = item.rule != null ? `rule ${item.rule}` : '';
  const route = [by, where].filter(Boolean).join(' → ');
  const text = [what, route].filter(Boolean).join(' · ');
  return text ? [make('span', {className: 'item-route', textContent: text})] :
                [];
}

function statusWords(item) {
  if (item.status === 'held') return kHoldWords[item.hold] || kHoldWords.limit;
  const words = kStatusWords[item.status] || item.status;
  return item.repeats > 0 ? `${words}, ${item.repeats} repeats` : words;
}

// What became of single recipients: those that refused the mail for good
// (`refused`, each with the server's reply) and those still owed it
// (`waiting`). A list the device does not give adds nothing.
function recipientNotes(item) {
  const notes = [];
  for (const entry of Array.isArray(item.refused) ? item.refused : []) {
    if (!entry || typeof entry.address !== 'string') continue;
    const reply = typeof entry.reply === 'string' && entry.reply !== '' ?
        ': ' + entry.reply :
        '';
    notes.push(make('li', {
      className: 'refused',
      textContent: `Refused by ${entry.address}${reply}`
    }));
  }
  const waiting = (Array.isArray(item.waiting) ? item.waiting : [])
                      .filter((address) => typeof address === 'string');
  if (waiting.length) {
    notes.push(make('li', {
      className: 'waiting',
      textContent: `Still owed to ${waiting.join(', ')}`,
    }));
  }
  return notes.length ? [make('ul', {className: 'recipient-notes'}, notes)] :
                        [];
}

function row(item) {
  const to =
      item.to && item.to.length ? item.to.join(', ') : 'the stored recipients';
  const actions = make('td');
  if (['queued', 'retrying', 'failed'].includes(item.status)) {
    const retry = make(
        'button', {type: 'button', className: 'quiet', textContent: 'Retry'});
    retry.addEventListener('click', () => act('retry', {id: item.id}));
    actions.append(retry);
  }
  if (item.status !== 'sending') {
    const remove = make(
        'button', {type: 'button', className: 'quiet', textContent: 'Remove'});
    remove.addEventListener('click', () => act('remove', {id: item.id}));
    actions.append(remove);
  }
  const tr = make('tr', {}, [
    make('td', {textContent: clock(item.queued_at)}),
    make('td', {}, [item.subject, ...routeNote(item)]),
    make('td', {}, [to, ...recipientNotes(item)]),
    make('td', {textContent: statusWords(item)}),
    make('td', {textContent: String(item.attempts)}),
    make('td', {textContent: clock(item.next_attempt)}),
    make('td', {textContent: item.last_reply}),
    actions,
  ]);
  tr.dataset.id = String(item.id);
  tr.dataset.status = item.status;
  return tr;
}

function render(ui, data) {
  showBanner(data.delivery);
  // The rows are made anew on every poll: a button of theirs that has the
  // keyboard focus hands it to its successor, or to the table once its row
  // is gone, instead of dropping it.
  const focused =
      ui.rows.contains(document.activeElement) ? document.activeElement : null;
  const id = focused && focused.closest('tr').dataset.id;
  const label = focused && focused.textContent;
  ui.rows.replaceChildren(...data.items.map(row));
  if (focused) {
    const successor = [...ui.rows.querySelectorAll('tr')]
                          .filter((tr) => tr.dataset.id === id)
                          .flatMap((tr) => [...tr.querySelectorAll('button')])
                          .find((button) => button.textContent === label);
    (successor || ui.frame).focus();
  }
  const filtered = Object.keys(filters.params()).length > 0;
  ui.status.textContent = notice ||
      (data.items.length ? '' :
           filtered      ? 'No notification matches these filters.' :
                           'No notification has been sent yet.');
}

function hide(ui) {
  ui.section.hidden = true;
  showBanner(null);
}

async function poll() {
  if (busy || !signedIn) return;
  busy = true;
  const ui = elements();
  try {
    const answer =
        await callApi(kQueue, 'list', {limit: kLimit, ...filters.params()});
    if (!signedIn) return;
    if (!answer.ok) {
      ui.status.textContent = answer.code === 0 ?
          'The device cannot be reached.' :
          'The deliveries cannot be read' + reasonOf(answer);
      return;
    }
    ui.section.hidden = false;
    render(ui, answer.data);
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
    hide(ui);
  } finally {
    busy = false;
  }
}

async function act(method, params) {
  const ui = elements();
  try {
    const answer = await callApi(kQueue, method, params);
    if (!answer.ok) {
      notice = (method === 'retry' ? 'Retry' : 'Remove') + ' failed' +
          reasonOf(answer);
      ui.status.textContent = notice;
      return;
    }
    notice = '';
    if (method === 'retry' && params.id === undefined) {
      const count = answer.data ? answer.data.retried : 0;
      notice = count ? `${count} waiting notification${
                           count === 1 ? ' is' : 's are'} tried again now.` :
                       'No notification is waiting to be sent.';
    }
  } catch (e) {
    if (!(e instanceof SessionEnded)) throw e;
    hide(ui);
    return;
  }
  await poll();
}

function enter() {
  signedIn = true;
  elements().section.hidden = false;
  filters.loadEvents().catch((e) => {
    if (!(e instanceof SessionEnded)) throw e;
  });
  poll();
  if (timer === null) timer = setInterval(poll, kPollMs);
}

function leave() {
  signedIn = false;
  notice = '';
  if (timer !== null) clearInterval(timer);
  timer = null;
  hide(elements());
}

function start() {
  // The page's policy allows only style sheets of its own origin.
  if (!document.getElementById('deliveries-style')) {
    document.head.append(make('link', {
      id: 'deliveries-style',
      rel: 'stylesheet',
      href: 'deliveries.css',
    }));
  }
  elements();
  document.addEventListener('nivo:signed-in', enter);
  document.addEventListener('nivo:signed-out', leave);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) poll();
  });
  if (session.csrf) enter();
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
