// What the page shows of single recipients, of a repaired queue database and
// of the time allowed for the server's final reply, in headless Chromium
// against the real host, whose delivery worker sends to a local SMTP server
// that refuses one recipient for good and defers another at every attempt.
//
// Run: `ctest -R browser.deliveries_details` in a build folder.

import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {describeRepair} from '../../web/status.js';

import {axeViolations, buildDir, callApi, launchBrowser, openPage, signInPage, startHost, startSmtp, statusText, storeMailSettings, writeShortWaits} from './support.mjs';

const kTransport = 'NIVO.Core.Notification.Mail.Transport';
const kSmtpUser = 'mailer';
const kSmtpPassword = 'Corr3ct-horse';
const kGone = 'gone@example.com';
const kLater = 'later@example.com';
const kTaken = 'ops@example.com';

let host;
let smtp;
let browser;
const pageErrors = [];

// The mail settings of every host of this file: the recipient that takes
// mail, and an empty second one.
const storeMail = (target) => storeMailSettings(target, {
  port: smtp.port,
  user: kSmtpUser,
  pass: kSmtpPassword,
  mail: [kTaken, ''],
});

before(async () => {
  smtp = await startSmtp({
    user: kSmtpUser,
    password: kSmtpPassword,
    refuse: [kGone],
    defer: [kLater]
  });
  host = await startHost();
  browser = await launchBrowser();
  writeShortWaits(host.root);
  await storeMail(host);
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await smtp?.stop();
});

function notify(target, subject, to) {
  const result = spawnSync(path.join(buildDir, 'bin/nivo-notify'), [
    '--root', target.root, '--subject', subject, '--body', 'Pool 1 degraded.',
    ...to.flatMap((address) => ['--to', address])
  ]);
  assert.equal(result.status, 0, String(result.stderr));
  return Number(String(result.stdout));
}

// Replaces members of the answers to `method` calls of `api` through
// `change(data)`, for a page that meets another version of the device.
// Other calls go on to the next such rewrite, if any, or to the host.
async function rewriteAnswers(page, api, method, change) {
  await page.route('**/webapi/entry', async (route) => {
    const body = JSON.parse(route.request().postData());
    if (body.api !== api || body.method !== method) return route.fallback();
    const answer = await (await route.fetch()).json();
    if (answer.success) change(answer.data);
    return route.fulfill({json: answer});
  });
}

test(
    'a row names each recipient that refused it for good, with the reply, ' +
        'and each still owed it',
    async () => {
      const id = notify(host, 'Pool degraded', [kTaken, kGone, kLater]);
      const page =
          await openPage(browser, host, {errors: pageErrors, bypassCSP: true});
      await signInPage(page, host);
      const row = page.locator(`#deliveries-rows tr[data-id="${id}"]`);
      const notes = row.locator('.recipient-notes');
      await notes.getByText('Still owed to').waitFor();
      const [refused, owed, ...more] =
          await notes.getByRole('listitem').allTextContents();
      assert.match(
          refused,
          /^Refused by gone@example\.com: 550 5\.1\.1 <gone@example\.com>: Recipient address rejected/);
      assert.equal(owed, `Still owed to ${kLater}`);
      assert.deepEqual(more, []);
      // The notes belong to the row's recipients, in the To column.
      assert.equal(
          await row.locator('td').nth(2).locator('.recipient-notes').count(),
          1);
      // The one that took the mail got it, and no one else did.
      const taken =
          smtp.messages.filter((m) => m.data.includes('Pool degraded'));
      assert.equal(taken.length, 1);
      assert.deepEqual(taken[0].rcpt_tos, [kTaken]);
      assert.deepEqual(await axeViolations(page), []);
      assert.deepEqual(pageErrors, []);
      await page.context().close();
    });

test(
    'the time for the final reply is shown, checked and stored like the ' +
        'other time limits',
    async () => {
      const page = await openPage(browser, host, {errors: pageErrors});
      await signInPage(page, host);
      await page.locator('#advanced-summary').click();
      const field = page.getByLabel('Time for the final reply (seconds)');
      assert.equal(await field.inputValue(), '600');
      const error = page.locator('#data-timeout-error');

      for (const [typed, fault] of [
               ['9', 'Enter a whole number from 10 to 3600.'],
               ['3601', 'Enter a whole number from 10 to 3600.'],
               ['60s', 'Enter a whole number from 10 to 3600.'],
      ]) {
        await field.fill(typed);
        assert.equal(await error.textContent(), fault, typed);
        assert.equal(await field.getAttribute('aria-invalid'), 'true', typed);
      }
      await page.getByRole('button', {name: 'Save'}).click();
      await statusText(page, 'Not saved: correct the marked fields first.');
      assert.equal(
          await page.evaluate(() => document.activeElement.id), 'data-timeout');
      let stored = await callApi(host, kTransport, 'get');
      assert.equal(stored.data.smtp_data_timeout, 600);

      await field.fill('900');
      assert.equal(await error.textContent(), '');
      await page.getByRole('button', {name: 'Save'}).click();
      await statusText(page, /^Settings saved\./);
      stored = await callApi(host, kTransport, 'get');
      assert.equal(stored.data.smtp_data_timeout, 900);
      // The other time limit is a key of its own and stays.
      assert.equal(stored.data.smtp_timeout, 10);
      // Read afresh, in the same session.
      await page.reload();
      await page.locator('#settings').waitFor();
      await page.waitForFunction(
          () => document.getElementById('port').value !== '');
      assert.equal(await field.inputValue(), '900');
      assert.deepEqual(pageErrors, []);
      await page.context().close();
    });

test(
    'a device without these members: no field for the final reply, nothing ' +
        'sent for it, rows without notes',
    async () => {
      const id = notify(host, 'Older device', [kTaken, kGone, kLater]);
      const page = await openPage(browser, host, {errors: pageErrors});
      const sets = [];
      await rewriteAnswers(page, kTransport, 'get', (data) => {
        delete data.smtp_data_timeout;
      });
      await rewriteAnswers(
          page, 'NIVO.Core.Notification.Mail.Queue', 'list', (data) => {
            delete data.delivery.repaired;
            for (const item of data.items) {
              delete item.refused;
              delete item.waiting;
            }
          });
      page.on('request', (request) => {
        const body = request.postData() || '';
        if (body.includes(kTransport) && body.includes('"set"')) {
          sets.push(JSON.parse(body).params);
        }
      });
      await signInPage(page, host);
      await page.locator(`#deliveries-rows tr[data-id="${id}"]`).waitFor();
      assert.equal(
          await page.locator('#deliveries .recipient-notes').count(), 0);
      assert.equal(await page.locator('#queue-repaired').isVisible(), false);

      await page.locator('#advanced-summary').click();
      assert.equal(await page.locator('#data-timeout').isVisible(), false);
      assert.equal(await page.locator('#send-timeout').isVisible(), true);
      await page.getByLabel('Time to connect (seconds)').fill('4');
      await page.getByRole('button', {name: 'Save'}).click();
      await statusText(page, /^Settings saved\./);
      assert.equal(sets.length, 1);
      assert.deepEqual(
          Object.keys(sets[0]).sort(), ['revision', 'smtp_connect_timeout']);
      assert.deepEqual(pageErrors, []);
      await page.context().close();
    });

test(
    'what the device says of recipients stays text, and odd entries are skipped',
    async () => {
      const id = notify(host, 'Odd entries', [kTaken]);
      const page = await openPage(browser, host, {errors: pageErrors});
      await rewriteAnswers(
          page, 'NIVO.Core.Notification.Mail.Queue', 'list', (data) => {
            const item = data.items.find((i) => i.id === id);
            if (!item) return;
            item.refused = [
              {
                address: 'a@example.com',
                reply: '<img src=x onerror="window.hit=1">'
              },
              {address: 'b@example.com'},
              null,
              'c@example.com',
              {reply: '550 no address'},
            ];
            item.waiting = ['<b>d@example.com</b>', 7, null];
          });
      await signInPage(page, host);
      const notes =
          page.locator(`#deliveries-rows tr[data-id="${id}"] .recipient-notes`);
      await notes.waitFor();
      assert.deepEqual(await notes.getByRole('listitem').allTextContents(), [
        'Refused by a@example.com: <img src=x onerror="window.hit=1">',
        'Refused by b@example.com',
        'Still owed to <b>d@example.com</b>',
      ]);
      assert.equal(await notes.locator('img, b').count(), 0);
      assert.equal(await page.evaluate(() => window.hit), undefined);
      assert.deepEqual(pageErrors, []);
      await page.context().close();
    });

test('the notice of a replaced queue database says what it can', () => {
  const at = Date.UTC(2026, 11, 24, 9, 30) / 1000;
  const kCases = [
    ['no repair', null, ''],
    ['not an object', 'yes', ''],
    [
      'everything', {at, set_aside: 'mailqueue.db.damaged-1', recovered: 3},
      /^The notification queue's database was found damaged and was replaced on [^.]*2026[^.]*\. 3 notifications were recovered from it\. The damaged file was kept as mailqueue\.db\.damaged-1\.$/
    ],
    ['one', {at, recovered: 1}, /\. 1 notification was recovered from it\.$/],
    [
      'none', {at, recovered: 0},
      /\. No notification could be recovered from it\.$/
    ],
    [
      'no count, no file', {at},
      /^The notification queue's database was found damaged and was replaced on [^.]*\.$/
    ],
    [
      'no time', {at: null, recovered: 2},
      /^The notification queue's database was found damaged and was replaced\. 2 notifications were recovered from it\.$/
    ],
  ];
  for (const [name, repaired, expected] of kCases) {
    const text = describeRepair(repaired);
    if (typeof expected === 'string') {
      assert.equal(text, expected, name);
    } else {
      assert.match(text, expected, name);
    }
  }
});

test(
    'a damaged queue database: the status area says it was replaced, what ' +
        'was recovered and where the damaged file is',
    async () => {
      const root = fs.mkdtempSync(path.join(os.tmpdir(), 'nivo-page-'));
      const folder = path.join(root, 'var/lib/nivo');
      fs.mkdirSync(folder, {recursive: true, mode: 0o700});
      // Not a database at all: what a disk that lost a block may leave.
      fs.writeFileSync(
          path.join(folder, 'mailqueue.db'),
          Buffer.alloc(8192, 'not a database\n'), {mode: 0o600});
      writeShortWaits(root);
      const damaged = await startHost({root});
      try {
        await storeMail(damaged);
        const page = await openPage(
            browser, damaged, {errors: pageErrors, bypassCSP: true});
        await signInPage(page, damaged);
        const notice = page.locator('#queue-repaired');
        await notice.waitFor({state: 'visible'});
        const text = await notice.textContent();
        assert.match(
            text,
            /^The notification queue's database was found damaged and was replaced on [^.]+\. (No notification could be|\d+ notifications? (was|were)) recovered from it\. The damaged file was kept as (\S+)\.$/);
        const kept = /kept as (\S+)\.$/.exec(text)[1];
        assert.ok(fs.existsSync(path.join(folder, kept)), kept);
        // The new queue works: a notification goes out.
        const id = notify(damaged, 'After the repair', [kTaken]);
        await page
            .locator(`#deliveries-rows tr[data-id="${id}"][data-status="sent"]`)
            .waitFor();
        assert.deepEqual(await axeViolations(page), []);
        assert.deepEqual(pageErrors, []);
        await page.context().close();
      } finally {
        await damaged.stop();
        fs.rmSync(root, {recursive: true, force: true});
      }
    });
