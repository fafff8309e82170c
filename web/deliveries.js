// The Deliveries section and the delivery-failure banner of the settings
// page. The section's content is made here, and the banner (at the top of
// <main>) exists only while deliveries fail, so that other parts of the page
// can tell by its presence; while an administrator is signed in
// ("nivo:signed-in" until "nivo:signed-out", api.js) the
// "NIVO.Core.Notification.Mail.Queue" list is polled, with the filters the
// administrator chose. Everything the device sends is put in as text, never
// as markup.

import {callApi, session, SessionEnded} from './api.js';
import {confirmAction} from './confirm_dialog.js';
import {kHoldWords, kStatusWords, makeFilters} from './deliveries_filters.js';
import {failureLines} from './delivery_failures.js';
import {make} from './dom.js';
import {formatNumber, formatShortMoment} from './format.js';
import {t} from './i18n.js';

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
      title = make(
          'h2', {id: 'deliveries-title', textContent: t('deliveries.title')});
    }
    const retryAll = make('button', {
      type: 'button',
      id: 'deliveries-retry-all',
      className: 'quiet',
      textContent: t('deliveries.retry_all'),
    });
    const refresh = make('button', {
      type: 'button',
      id: 'deliveries-refresh',
      className: 'quiet',
      textContent: t('deliveries.refresh'),
    });
    filters = makeFilters(() => {
      notice = '';
      poll();
    });
    const status = make('p', {id: 'deliveries-status', className: 'note'});
    status.setAttribute('role', 'status');
    const table = make('table', {id: 'deliveries-table'}, [
      make('thead', {}, [make('tr', {}, kColumns.map((key) => make('th', {
                                                       scope: 'col',
                                                       textContent: t(key)
                                                     })))]),
      make('tbody', {id: 'deliveries-rows'}),
    ]);
    // Where the section is narrower than the table needs, every row is a
    // card (deliveries.css); a wider table that still overflows scrolls in
    // its frame, which can take the focus so that keyboard users can scroll
    // it too.
    const frame =
        make('div', {className: 'table-scroll', tabIndex: 0}, [table]);
    frame.setAttribute('role', 'region');
    frame.setAttribute('aria-label', t('deliveries.table_label'));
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

// The table's columns, as the cards of a narrow screen label them too.
const kColumns = [
  'deliveries.column.queued',
  'deliveries.column.subject',
  'deliveries.column.to',
  'deliveries.column.status',
  'deliveries.column.attempts',
  'deliveries.column.next_attempt',
  'deliveries.column.last_reply',
  'deliveries.column.actions',
];

// One way of writing a moment in this view; nothing for none.
function clock(seconds) {
  if (seconds === null || seconds === undefined) return '';
  return formatShortMoment(seconds);
}

// A live region's words change only when they differ: writing the same
// words again would have a screen reader announce them again.
function setLiveText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function reasonOf(answer) {
  return answer.data && answer.data.reason ?
      t('deliveries.reason', {reason: answer.data.reason}) :
      t('deliveries.no_reason');
}

// Shows the failure banner while `delivery` says deliveries fail; removes
// it otherwise.
function showBanner(delivery) {
  let banner = document.getElementById('delivery-banner');
  const lines = failureLines(delivery, clock, t);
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
  if (item.kind === 'test') {
    return [make('span', {
      className: 'item-route',
      textContent: t('deliveries.kind.test'),
    })];
  }
  const what =
      [item.event, item.severity].filter(Boolean).join(t('list.separator'));
  const where = item.group != null ?
      t('deliveries.route.group', {name: item.group}) :
      item.target != null ? t('deliveries.route.target', {name: item.target}) :
                            '';
  const by =
      item.rule != null ? t('deliveries.route.rule', {name: item.rule}) : '';
  const route = [by, where].filter(Boolean).join(' → ');
  const text = [what, route].filter(Boolean).join(' · ');
  return text ? [make('span', {className: 'item-route', textContent: text})] :
                [];
}

function statusWords(item) {
  if (item.status === 'held') return kHoldWords[item.hold] || kHoldWords.limit;
  const words = kStatusWords[item.status] || item.status;
  return item.repeats > 0 ? t('deliveries.status.repeats', {
    status: words,
    count: item.repeats,
    number: formatNumber(item.repeats)
  }) :
                            words;
}

// What became of single recipients: those that refused the mail for good
// (`refused`, each with the server's reply) and those still owed it
// (`waiting`). A list the device does not give adds nothing.
function recipientNotes(item) {
  const notes = [];
  for (const entry of Array.isArray(item.refused) ? item.refused : []) {
    if (!entry || typeof entry.address !== 'string') continue;
    const reply = typeof entry.reply === 'string' ? entry.reply : '';
    notes.push(make('li', {
      className: 'refused',
      textContent: reply ?
          t('deliveries.refused_by', {address: entry.address, reply}) :
          t('deliveries.refused_by_plain', {address: entry.address}),
    }));
  }
  const waiting = (Array.isArray(item.waiting) ? item.waiting : [])
                      .filter((address) => typeof address === 'string');
  if (waiting.length) {
    notes.push(make('li', {
      className: 'waiting',
      textContent: t('deliveries.still_owed',
                     {addresses: waiting.join(t('list.separator'))}),
    }));
  }
  return notes.length ? [make('ul', {className: 'recipient-notes'}, notes)] :
                        [];
}

// A row button: its visible word, and a name that says which item it is
// for ("Retry ‘Disk 3 failed’").
function rowButton(action, item, onClick) {
  const button = make('button', {
    type: 'button',
    className: 'quiet',
    textContent: t(`deliveries.${action}`),
  });
  button.dataset.action = action;
  button.setAttribute(
      'aria-label', t(`deliveries.${action}_named`, {subject: item.subject}));
  button.addEventListener('click', onClick);
  return button;
}

async function askRemove(item) {
  const yes = await confirmAction(
      t('deliveries.remove_confirm.title'),
      t('deliveries.remove_confirm.text', {subject: item.subject}),
      t('deliveries.remove_confirm.yes'));
  if (yes) await act('remove', {id: item.id});
}

// The addresses, each of which may break anywhere: an address is one long
// token.
function addresses(list) {
  const nodes = [];
  list.forEach((address, i) => {
    if (i) nodes.push(', ');
    nodes.push(make('span', {className: 'address', textContent: address}));
  });
  return nodes;
}

// A cell: its content in one box, so that a card can put the column's name
// beside it; an empty one shows a dash (a card leaves out empty actions).
function cell(column, className, content) {
  let children = (Array.isArray(content) ? content : [
                   content
                 ]).filter((c) => c !== '' && c !== null);
  const empty = !children.length;
  if (empty && className !== 'actions') children = ['—'];
  const td =
      make('td', {className}, [make('div', {className: 'value'}, children)]);
  td.dataset.label = t(kColumns[column]);
  if (empty) td.dataset.empty = '';
  return td;
}

function row(item) {
  const to = item.to && item.to.length ? addresses(item.to) :
                                         [t('deliveries.stored_recipients')];
  const actions = make('div', {className: 'row-actions'});
  // A test mail is sent anew from the mail settings, never retried.
  if (item.kind !== 'test' &&
      ['queued', 'retrying', 'failed'].includes(item.status)) {
    actions.append(rowButton('retry', item, () => act('retry', {id: item.id})));
  }
  if (item.status !== 'sending') {
    actions.append(rowButton('remove', item, () => askRemove(item)));
  }
  const tr = make('tr', {}, [
    cell(0, '', clock(item.queued_at)),
    cell(1, 'subject', [item.subject, ...routeNote(item)]),
    cell(2, '', [...to, ...recipientNotes(item)]),
    cell(3, 'status', statusWords(item)),
    cell(4, '', formatNumber(item.attempts)),
    cell(5, '', clock(item.next_attempt)),
    cell(6, 'reply', item.last_reply),
    cell(7, 'actions', actions.childElementCount ? [actions] : []),
  ]);
  tr.dataset.id = String(item.id);
  tr.dataset.status = item.status;
  tr.dataset.kind = item.kind || 'notification';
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
  const action = focused && focused.dataset.action;
  ui.rows.replaceChildren(...data.items.map(row));
  if (focused) {
    const successor = [...ui.rows.querySelectorAll('tr')]
                          .filter((tr) => tr.dataset.id === id)
                          .flatMap((tr) => [...tr.querySelectorAll('button')])
                          .find((button) => button.dataset.action === action);
    (successor || ui.frame).focus();
  }
  const filtered = Object.keys(filters.params()).length > 0;
  const count = data.items.length;
  setLiveText(
      ui.status,
      notice ||
          (count ? t('deliveries.count', {count, number: formatNumber(count)}) :
               filtered ? t('deliveries.none_matching') :
                          t('deliveries.none_yet')));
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
      setLiveText(
          ui.status,
          answer.code === 0 ? t('deliveries.unreachable') :
                              t('deliveries.unreadable') + reasonOf(answer));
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
      notice = t(`deliveries.${method}_failed`) + reasonOf(answer);
      setLiveText(ui.status, notice);
      return;
    }
    notice = '';
    if (method === 'retry' && params.id === undefined) {
      const count = answer.data ? answer.data.retried : 0;
      notice = count ?
          t('deliveries.retried', {count, number: formatNumber(count)}) :
          t('deliveries.nothing_waiting');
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
  // A test mail of the mail settings is an item of its own: shown at once.
  document.addEventListener('nivo:test-mail-sent', () => poll());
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
