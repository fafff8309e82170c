// The page's own texts for what the device reports, as pure functions:
// a failed test mail's reason, and the delivery status line from the queue.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {formatMoment} from '../../web/format.js';
import {describeQueue} from '../../web/status.js';
import {describeSendFailure, describeSignOut} from '../../web/wording.js';

test('only a reply of the server is quoted as what the server said', () => {
  const cases = [
    // [device text, must include, must not include]
    [
      'login failed: 535 5.7.8 Username and Password not accepted',
      'at the login. The server said: 535 5.7.8 Username', null
    ],
    [
      'recipient failed: 550 5.1.1 <x@example.com>: Recipient address rejected',
      'at a recipient. The server said: 550 5.1.1', null
    ],
    [
      'connect failed: nothing listens on 127.0.0.1 port 2525 (connection refused)',
      'Nothing listens on 127.0.0.1 port 2525 (connection refused). Check the server name and the port.',
      'The server said'
    ],
    [
      'connect failed: the name smtp.example does not resolve',
      'The name smtp.example does not resolve. Check the spelling',
      'The server said'
    ],
    [
      'connect failed: the server accepted the connection but sent no greeting ' +
          'within 5 s: check the encryption choice',
      'sent no greeting within 5 s: check the encryption choice.',
      'The server said'
    ],
    [
      'TLS failed: the server\'s certificate is not trusted: add your CA (subject CN=x)',
      'while setting up encryption. The server\'s certificate is not trusted',
      'The server said'
    ],
    // Today's wording of a connection failure, without a reply.
    [
      'connect failed: Couldn\'t connect to server',
      'while connecting to the server. Couldn\'t connect to server.',
      'The server said'
    ],
    [
      'busy: 4 test mails are being sent', 'already sending other test mails',
      'The server said'
    ],
    [
      'something odd', 'The test mail was not sent: something odd',
      'The server said'
    ],
  ];
  for (const [text, include, exclude] of cases) {
    const line = describeSendFailure(text);
    assert.ok(line.includes(include), `${text}\n  -> ${line}`);
    if (exclude) assert.ok(!line.includes(exclude), `${text}\n  -> ${line}`);
  }
});

test('a recipient refusal tells who got the mail all the same', () => {
  const to = ['ops@example.com', 'Backup@Example.org'];
  const cases = [
    // [device text, start of the line]
    [
      'recipient failed: 550 5.1.1 <backup@example.org>: Recipient address rejected',
      'The test mail went to ops@example.com only: the server refused the other recipient. The server said: 550 5.1.1'
    ],
    [
      'recipient failed: 550 5.1.1 no such user (ops@example.com); 450 4.2.0 ' +
          'try later (Backup@Example.org)',
      'The test mail was not sent: the server refused it at a recipient.'
    ],
    // Another stage never counts as sent, whatever its reply names.
    [
      'sender failed: 550 5.7.1 ops@example.com may not send',
      'The test mail was not sent: the server refused it at the sender address.'
    ],
  ];
  for (const [text, start] of cases) {
    const line = describeSendFailure(text, to);
    assert.ok(line.startsWith(start), `${text}\n  -> ${line}`);
  }
});

test('the status line tells the last delivery or since when mail fails', () => {
  const sent = {
    status: 'sent',
    subject: 'Disk 2 failing',
    to: ['ops@example.com'],
    queued_at: 1766500000,
    attempts: 1,
    last_reply: '250 OK'
  };
  const retrying = (at, reply) => ({
    status: 'retrying',
    subject: 's',
    to: [],
    queued_at: at,
    attempts: 2,
    last_reply: reply
  });
  const cases = [
    ['nothing yet', [], '', /^No notification has been sent yet\.$/],
    [
      'last one sent', [sent], 'ok',
      new RegExp(
          '^Mail is working: the last notification \\("Disk 2 failing"\\) ' +
          `went to ops@example\\.com, ${formatMoment(1766500000)}\\.$`)
    ],
    [
      'failing since the oldest failure after the last success',
      [
        retrying(1766600100, 'login failed: 535 5.7.8 no'),
        retrying(1766600000, 'older'), sent
      ],
      'error',
      new RegExp(
          '^Notifications are not being delivered since ' +
          `${formatMoment(1766600000)}: login failed: 535 5\\.7\\.8 no$`)
    ],
    [
      'a later success clears it', [sent, retrying(1766400000, 'old')], 'ok',
      /^Mail is working/
    ],
    [
      'held or not sent is no failure', [{...sent, status: 'held'}], '',
      /^No notification/
    ],
  ];
  for (const [name, items, kind, pattern] of cases) {
    const line = describeQueue(items);
    assert.equal(line.kind, kind, name);
    assert.match(line.text, pattern, name);
  }
  // The queue's own account of its health comes first.
  const health = describeQueue([sent], {
    failing_since: 1766700000,
    last_failure: 'connect failed: nothing listens'
  });
  assert.equal(health.kind, 'error');
  assert.ok(
      health.text.endsWith(
          `since ${formatMoment(1766700000)}: connect failed: nothing listens`),
      health.text);
  assert.equal(
      describeQueue([sent], {failing_since: null, last_failure: ''}).kind,
      'ok');
  // A test mail is told by a text of the page's catalog; its failure is not
  // taken for one of the notifications (it may have used unsaved settings).
  const test = (status) =>
      ({...sent, kind: 'test', status, last_reply: 'connect failed: x'});
  const keys = [
    [
      'a sent test', [test('sent'), retrying(1766400000, 'old')],
      'deliveries.status_line.test_sent'
    ],
    [
      'a failed test', [test('failed'), sent],
      'deliveries.status_line.test_failed'
    ],
  ];
  for (const [name, items, key] of keys) {
    assert.equal(describeQueue(items).key, key, name);
  }
  // "since" names the oldest failure: 1766600000, not the newest.
  const since =
      describeQueue([retrying(1766600100, 'x'), retrying(1766600000, 'y')]);
  assert.ok(
      since.text.includes(`since ${formatMoment(1766600000)}:`), since.text);
});

test(
    'a sign-out claims a token given back only when the provider took it',
    () => {
      const cases = [
        [{state: 'off', revoked: true}, 'the provider took the token back'],
        [{state: 'off'}, 'OAuth sign-in is off.'],
        [
          {
            state: 'off',
            revoked: false,
            revoke_error: 'the provider answered HTTP 503',
            revoke_at: 'https://myaccount.google.com/permissions',
          },
          'The provider did not take the token back (the provider answered ' +
              'HTTP 503). To withdraw the device\'s access at the provider ' +
              'as well, visit https://myaccount.google.com/permissions.',
        ],
        [
          {state: 'off', revoked: false, revoke_at: 'https://account.example/'},
          'the tokens are removed from the device. To withdraw',
        ],
      ];
      for (const [answer, expected] of cases) {
        const text = describeSignOut(answer);
        assert.ok(
            text.includes(expected), `${JSON.stringify(answer)}: ${text}`);
        if (!answer.revoked) assert.ok(!text.includes('took the token back'));
      }
    });
