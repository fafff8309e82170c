// The Deliveries view on a phone and at desktop width, in light and dark:
// cards with every member, words that wrap as words, named row buttons,
// Remove that asks first, live regions written only when their words
// change, a test mail of the mail settings listed at once, axe in both
// colour schemes, and the README's screenshots (docs/screenshots/).
//
// Run: `ctest -R browser.deliveries_phone` in a build folder.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {axeViolations, kUiBound, launchBrowser, signInPage, sourceDir, startHost, startSmtp, storeMailSettings, writeShortWaits} from './support.mjs';

const kQueue = 'NIVO.Core.Notification.Mail.Queue';
const kPhone = {
  width: 375,
  height: 812
};
const kDesktop = {
  width: 1366,
  height: 768
};
const kShots = path.join(sourceDir, 'docs/screenshots');

// A reply as long as servers write them, with an address in it.
const kLongReply = 'recipient failed: 550 5.1.1 <storage-alerts-primary@' +
    'operations.example.com>: Recipient address rejected: User unknown in ' +
    'virtual mailbox table; the mailbox was disabled by its administrator ' +
    'after a period without use, please contact the postmaster of the domain';

// The fixture's moment of "now": 14 March 2026, 10:00 UTC.
const kFixtureNow = 1773482400;

let host;
let smtp;
let browser;

before(async () => {
  smtp = await startSmtp({user: 'mailer', password: 'Corr3ct-horse'});
  host = await startHost();
  browser = await launchBrowser();
  writeShortWaits(host.root);
  await storeMailSettings(
      host, {port: smtp.port, user: 'mailer', pass: 'Corr3ct-horse'});
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await smtp?.stop();
});

function fixtureItems(now) {
  const base = {
    notification_id: 0,
    event: 'DiskFailed',
    severity: 'critical',
    rule: 'default',
    group: 'default',
    target: null,
    hold: null,
    repeats: 0,
    refused: [],
    waiting: [],
    kind: 'notification',
    message_id: '<m@x>',
    name: 'DiskFailed',
    stored_recipients: false,
  };
  return [
    {
      ...base,
      id: 3,
      notification_id: 3,
      subject: 'Disk 3 failed',
      to: ['storage-alerts-primary@operations.example.com'],
      status: 'failed',
      attempts: 4,
      queued_at: now - 3600,
      next_attempt: null,
      last_reply: kLongReply,
    },
    {
      ...base,
      id: 2,
      notification_id: 2,
      subject: 'Pool tank degraded',
      event: 'VolumeDegraded',
      severity: 'error',
      to: ['ops@example.com'],
      status: 'retrying',
      attempts: 2,
      queued_at: now - 1800,
      next_attempt: now + 600,
      last_reply: 'connect failed: 421 4.7.0 Try later',
      waiting: ['ops@example.com'],
    },
    {
      ...base,
      id: 1,
      notification_id: 1,
      kind: 'test',
      event: 'TestMail',
      severity: 'info',
      rule: null,
      group: null,
      name: 'TestMail',
      subject: 'Test message from nas-01',
      to: ['ops@example.com'],
      status: 'sent',
      attempts: 1,
      queued_at: now - 7200,
      next_attempt: null,
      last_reply: '250 2.0.0 Ok: queued as 4Xk2',
    },
  ];
}

// A page signed in whose Queue/list answers `items` (and a failure run),
// counting the other Queue calls in `calls`.
async function fixturePage({viewport, colorScheme = 'light', calls = []}) {
  const context = await browser.newContext({
    viewport,
    colorScheme,
    bypassCSP: true,
    // One zone and language, so that the pictures change only with the
    // page.
    timezoneId: 'UTC',
    locale: 'en-US',
  });
  const page = await context.newPage();
  page.setDefaultTimeout(kUiBound);
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  const now = kFixtureNow;
  await page.route('**/webapi/entry', async (route) => {
    const body = JSON.parse(route.request().postData() || '{}');
    if (body.api !== kQueue) return route.continue();
    if (body.method !== 'list') {
      calls.push(body.method);
      return route.fulfill({json: {success: true, data: {}}});
    }
    return route.fulfill({
      json: {
        success: true,
        data: {
          items: fixtureItems(now),
          delivery: {
            failing_since: now - 1800,
            last_failure: 'connect failed: 421 4.7.0 Try later',
            failing: [{
              destination: 'group default',
              since: now - 1800,
              last_failure: 'connect failed: 421 4.7.0 Try later',
            }],
            repaired: null,
          },
        },
      },
    });
  });
  await page.goto(host.url);
  await signInPage(page, host);
  await page.locator('#deliveries-rows tr[data-id="1"]').waitFor();
  return {context, page, errors};
}

// How the reply cell of item `id` is laid out: its box, its line count, and
// the words (not addresses) that a line break cuts.
function replyLayout(page, id) {
  return page.locator(`#deliveries-rows tr[data-id="${id}"] td.reply .value`)
      .evaluate((value) => {
        const text = value.firstChild;
        const lineHeight = parseFloat(getComputedStyle(value).lineHeight);
        const cut = [];
        const pattern = /[^\s<>]+/g;
        for (let m; (m = pattern.exec(text.data));) {
          if (m[0].includes('@')) continue;
          const range = document.createRange();
          range.setStart(text, m.index);
          range.setEnd(text, m.index + m[0].length);
          const tops = new Set(
              [...range.getClientRects()].map((r) => Math.round(r.top)));
          if (tops.size > 1) cut.push(m[0]);
        }
        return {
          lines: Math.round(value.getBoundingClientRect().height / lineHeight),
          cut,
        };
      });
}

test(
    'at 375 px each item is a card with every member and no side-scroll',
    async () => {
      const {context, page, errors} = await fixturePage({viewport: kPhone});
      const card = page.locator('#deliveries-rows tr[data-id="3"]');
      for (const [label, value] of [
               ['Status', 'Failed'],
               ['Attempts', '4'],
               ['Next attempt', '—'],
               ['To', 'storage-alerts-primary@'],
               ['Last reply', 'Recipient address rejected'],
      ]) {
        const td = card.locator(`td[data-label="${label}"]`);
        assert.equal(await td.isVisible(), true, label);
        assert.match(await td.textContent(), new RegExp(value), label);
        const box = await td.boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= kPhone.width, label);
      }
      assert.equal(
          await card.locator('td.subject').textContent(),
          'Disk 3 failedDiskFailed, critical · rule default → group default');
      // Nothing wider than the screen: no sideways scrolling anywhere.
      assert.deepEqual(
          await page.evaluate(() => {
            const root = document.scrollingElement;
            const frame = document.querySelector('#deliveries .table-scroll');
            return [
              root.scrollWidth <= root.clientWidth,
              frame.scrollWidth <= frame.clientWidth
            ];
          }),
          [true, true]);
      // The long reply wraps as words: a few lines, none of them a letter.
      const reply = await replyLayout(page, 3);
      assert.deepEqual(reply.cut, []);
      assert.ok(reply.lines <= 14, `${reply.lines} lines`);
      const height = (await card.boundingBox()).height;
      assert.ok(height < 600, `card ${height} px tall`);
      // The buttons are within reach, big enough for a finger, and named
      // by their item.
      const retry = card.getByRole('button', {name: 'Retry ‘Disk 3 failed’'});
      const remove = card.getByRole('button', {name: 'Remove ‘Disk 3 failed’'});
      for (const button of [retry, remove]) {
        await button.scrollIntoViewIfNeeded();
        const box = await button.boundingBox();
        assert.ok(
            box.x + box.width <= kPhone.width && box.height >= 44,
            JSON.stringify(box));
      }
      assert.deepEqual(errors, []);
      await context.close();
    });

test(
    'at desktop width the reply cuts no word, and nothing scrolls sideways',
    async () => {
      const {context, page, errors} = await fixturePage({viewport: kDesktop});
      const reply = await replyLayout(page, 3);
      assert.deepEqual(reply.cut, []);
      assert.ok(reply.lines <= 8, `${reply.lines} lines`);
      assert.equal(
          await page.locator('#deliveries .table-scroll')
              .evaluate((frame) => frame.scrollWidth <= frame.clientWidth),
          true);
      assert.deepEqual(errors, []);
      await context.close();
    });

test('a test mail has Remove but no Retry; Remove asks first', async () => {
  const calls = [];
  // In dark: the question's dialog is checked by axe there too.
  const {context, page} =
      await fixturePage({viewport: kDesktop, colorScheme: 'dark', calls});
  const testRow = page.locator('#deliveries-rows tr[data-kind="test"]');
  assert.deepEqual(
      await testRow.locator('button').evaluateAll(
          (buttons) => buttons.map((b) => b.getAttribute('aria-label'))),
      ['Remove ‘Test message from nas-01’']);
  assert.match(await testRow.textContent(), /Test mail from the mail settings/);

  const remove = page.getByRole('button', {name: 'Remove ‘Disk 3 failed’'});
  const dialog = page.getByRole('dialog', {name: 'Remove this delivery?'});
  await remove.click();
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /‘Disk 3 failed’/);
  assert.deepEqual(await axeViolations(page), []);
  await page.keyboard.press('Escape');
  await dialog.waitFor({state: 'hidden'});
  assert.deepEqual(calls, []);
  // Escape gives the focus back to the button.
  assert.equal(
      await page.evaluate(
          () => document.activeElement.getAttribute('aria-label')),
      'Remove ‘Disk 3 failed’');
  await remove.click();
  await dialog.getByRole('button', {name: 'Remove'}).click();
  await page.waitForFunction(() => !document.getElementById('confirm').open);
  assert.deepEqual(calls, ['remove']);
  await context.close();
});

test(
    'the banner, the list count and the status line are not rewritten by polls',
    async () => {
      const {context, page} = await fixturePage({viewport: kDesktop});
      await page.locator('#delivery-banner').waitFor();
      await page.evaluate(() => {
        window.liveWrites = 0;
        const observer = new MutationObserver(
            (records) => window.liveWrites += records.length);
        for (const id
                 of ['delivery-banner', 'deliveries-status', 'mail-status']) {
          observer.observe(
              document.getElementById(id),
              {childList: true, characterData: true, subtree: true});
        }
      });
      assert.equal(
          await page.locator('#deliveries-status').textContent(),
          '3 deliveries, newest first.');
      // Two polls of the list (3 s each) bring the same words.
      let lists = 0;
      page.on('request', (request) => {
        if (request.postData()?.includes('"method":"list"')) lists += 1;
      });
      const deadline = Date.now() + kUiBound;
      while (lists < 2 && Date.now() < deadline) await page.waitForTimeout(200);
      assert.ok(lists >= 2, 'two polls');
      assert.equal(await page.evaluate(() => window.liveWrites), 0);
      await context.close();
    });

test(
    'a test mail from the mail settings is listed at once as sent',
    async () => {
      const context = await browser.newContext({viewport: kDesktop});
      const page = await context.newPage();
      page.setDefaultTimeout(kUiBound);
      await page.goto(host.url);
      await signInPage(page, host);
      const before = smtp.messages.length;
      await page.getByRole('button', {name: 'Send test mail'}).click();
      await page.locator('#form-status')
          .filter({hasText: 'Test mail sent'})
          .waitFor();
      const row = page.locator('#deliveries-rows tr[data-kind="test"]').first();
      await row.waitFor();
      assert.equal(await row.getAttribute('data-status'), 'sent');
      assert.match(await row.locator('td.status').textContent(), /^Sent$/);
      assert.match(await row.locator('td.reply').textContent(), /^250 /);
      assert.equal(smtp.messages.length, before + 1);
      // The status line tells of it, not of "nothing sent yet".
      await page.locator('#mail-status')
          .filter({hasText: 'Test mail sent to'})
          .waitFor();
      await context.close();
    });

test('the pictures show a usual port, not the test server\'s', async () => {
  await storeMailSettings(host, {port: 587, user: 'mailer', pass: 'x'});
});

for (const colorScheme of ['light', 'dark']) {
  for (const [name, viewport] of [['desktop', kDesktop], ['phone', kPhone]]) {
    test(
        `axe finds nothing in ${colorScheme} at ${name} width; screenshots`,
        async () => {
          const {context, page, errors} =
              await fixturePage({viewport, colorScheme});
          assert.equal(
              await page.evaluate(
                  () => getComputedStyle(document.documentElement).colorScheme),
              'light dark');
          await page.locator('#delivery-banner').waitFor();
          assert.deepEqual(await axeViolations(page), []);
          fs.mkdirSync(kShots, {recursive: true});
          await page.evaluate(() => window.scrollTo(0, 0));
          await page.screenshot(
              {path: path.join(kShots, `main-${name}-${colorScheme}.png`)});
          const section = page.locator('#deliveries');
          await section.scrollIntoViewIfNeeded();
          await section.screenshot({
            path: path.join(kShots, `deliveries-${name}-${colorScheme}.png`),
          });
          assert.deepEqual(errors, []);
          await context.close();
        });
  }
}
