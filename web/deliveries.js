// The Deliveries section and the delivery-failure banner of the settings
// page, on their own: this module finds or makes its elements, reads the
// session itself, and polls the "NIVO.Core.Notification.Mail.Queue" API
// while an administrator is signed in. Everything the device sends is put
// in as text, never as markup.

const kQueue = 'NIVO.Core.Notification.Mail.Queue';
const kPollMs = 3000;
const kLimit = 50;

const kStatusWords = {
  queued: 'Queued',
  sending: 'Sending',
  sent: 'Sent',
  retrying: 'Retrying',
  failed: 'Failed',
  held: 'Held (mail limit)',
  not_sent: 'Not sent',
};

let csrf = '';
let timer = null;
let busy = false;

function make(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
}

// The banner at the top of <main> and the section at its end, unless the
// page already has them.
function elements() {
  const main = document.querySelector('main') || document.body;
  let banner = document.getElementById('delivery-banner');
  if (!banner) {
    banner = make('p', {id: 'delivery-banner', className: 'message error'});
    banner.setAttribute('role', 'alert');
    banner.hidden = true;
    main.prepend(banner);
  }
  let section = document.getElementById('deliveries');
  if (!section) {
    const title =
        make('h2', {id: 'deliveries-title', textContent: 'Deliveries'});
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
                '',
              ].map((text) => make('th', {scope: 'col', textContent: text})))]),
      make('tbody', {id: 'deliveries-rows'}),
    ]);
    section = make('section', {id: 'deliveries'}, [
      make('div', {className: 'section-head'}, [title, retryAll, refresh]),
      status,
      make('div', {className: 'table-scroll'}, [table]),
    ]);
    section.setAttribute('aria-labelledby', 'deliveries-title');
    section.hidden = true;
    main.append(section);
    retryAll.addEventListener('click', () => act('retry', {}));
    refresh.addEventListener('click', () => poll());
  }
  return {
    banner,
    section,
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

async function call(method, params) {
  const response = await fetch('/webapi/entry', {
    method: 'POST',
    credentials: 'same-origin',
    cache: 'no-store',
    headers: {'Content-Type': 'application/json', 'X-CSRF-Token': csrf},
    body: JSON.stringify({api: kQueue, version: 1, method, params}),
  });
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    body = null;
  }
  if (response.status === 401) csrf = '';
  return {ok: response.ok && body && body.success, body};
}

async function signedIn() {
  try {
    const response = await fetch(
        '/webapi/session', {credentials: 'same-origin', cache: 'no-store'});
    const body = await response.json();
    if (response.ok && body && body.success && body.data) {
      csrf = body.data.csrf_token || '';
      return true;
    }
  } catch (e) {
    // Unreachable or not signed in: both hide the section.
  }
  csrf = '';
  return false;
}

function showBanner(banner, delivery) {
  if (delivery && delivery.failing_since) {
    banner.textContent = 'Notifications are not being delivered since ' +
        clock(delivery.failing_since) + ': ' + (delivery.last_failure || '');
    banner.hidden = false;
  } else {
    banner.textContent = '';
    banner.hidden = true;
  }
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
    make('td', {textContent: item.subject}),
    make('td', {textContent: to}),
    make('td', {textContent: kStatusWords[item.status] || item.status}),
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
  showBanner(ui.banner, data.delivery);
  ui.rows.replaceChildren(...data.items.map(row));
  ui.status.textContent =
      data.items.length ? '' : 'No notification has been sent yet.';
}

async function poll() {
  if (busy) return;
  busy = true;
  const ui = elements();
  try {
    if (!csrf && !(await signedIn())) {
      ui.section.hidden = true;
      ui.banner.hidden = true;
      return;
    }
    const {ok, body} = await call('list', {limit: kLimit});
    if (!ok) {
      if (!csrf) {
        ui.section.hidden = true;
        ui.banner.hidden = true;
      } else {
        const reason =
            body && body.error && body.error.data && body.error.data.reason;
        ui.status.textContent =
            'The deliveries cannot be read' + (reason ? ': ' + reason : '.');
      }
      return;
    }
    ui.section.hidden = false;
    render(ui, body.data);
  } catch (e) {
    ui.status.textContent = 'The device cannot be reached.';
  } finally {
    busy = false;
  }
}

async function act(method, params) {
  const ui = elements();
  const {ok, body} = await call(method, params);
  if (!ok) {
    const reason =
        body && body.error && body.error.data && body.error.data.reason;
    ui.status.textContent = (method === 'retry' ? 'Retry' : 'Remove') +
        ' failed' + (reason ? ': ' + reason : '.');
    return;
  }
  await poll();
}


function start() {
  // The page's policy allows only style sheets of its own origin.
  if (!document.getElementById('deliveries-style')) {
    document.head.append(make(
        'link',
        {id: 'deliveries-style', rel: 'stylesheet', href: 'deliveries.css'}));
  }
  elements();
  poll();
  if (timer === null) timer = setInterval(poll, kPollMs);
  // Sign-in and sign-out happen elsewhere on the page: look again soon.
  document.addEventListener('click', () => {
    if (!csrf) setTimeout(poll, 300);
  });
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) poll();
  });
}

if (document.readyState === 'loading') {
  document.addEventListener('DOMContentLoaded', start);
} else {
  start();
}
