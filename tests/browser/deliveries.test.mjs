// The Deliveries section and the delivery-failure banner (web/deliveries.js)
// in headless Chromium, against the real host, whose delivery worker sends
// to a local SMTP server with AUTH.
//
// Run: `ctest -R browser.deliveries` in a build folder.

import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {buildDir, callApi, launchBrowser, openPage, signInPage, startHost, startSmtp, storeMailSettings, writeShortWaits} from './support.mjs';

const kAuth = 'NIVO.Core.Notification.Mail.Auth';
const kSmtpUser = 'mailer';
const kSmtpPassword = 'Corr3ct-horse';
const kUiBound = 15000;  // safety bound for the page to react, in ms

let host;
let smtp;
let browser;
const pageErrors = [];

before(async () => {
  smtp = await startSmtp({user: kSmtpUser, password: kSmtpPassword});
  host = await startHost();
  browser = await launchBrowser();
  writeShortWaits(host.root);
  await storeMailSettings(
      host, {port: smtp.port, user: kSmtpUser, pass: 'not-the-password'});
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await smtp?.stop();
});

// Answers the page's question before a removal with yes.
async function confirmRemove(page) {
  const dialog = page.getByRole('dialog', {name: 'Remove this delivery?'});
  await dialog.getByRole('button', {name: 'Remove'}).click();
  await dialog.waitFor({state: 'hidden'});
}

function notify(subject) {
  const result = spawnSync(
      path.join(buildDir, 'bin/nivo-notify'),
      ['--root', host.root, '--subject', subject, '--body', 'Job 7 failed.']);
  assert.equal(result.status, 0, String(result.stderr));
  return Number(String(result.stdout));
}

test(
    'the banner shows a failing delivery until the next success, and the list follows',
    async () => {
      const id = notify('Backup failed');
      const context = await browser.newContext();
      const page = await context.newPage();
      page.setDefaultTimeout(kUiBound);
      page.on('pageerror', (error) => pageErrors.push(String(error)));
      page.on('console', (message) => {
        if (message.type() === 'error' &&
            !message.text().startsWith('Failed to load resource')) {
          pageErrors.push(message.text());
        }
      });
      await page.goto(host.url);
      // Nothing of the queue shows before sign-in.
      await page.locator('#login').waitFor();
      assert.equal(await page.locator('#deliveries').isVisible(), false);
      await page.getByLabel('Admin token').fill(host.token);
      await page.getByRole('button', {name: 'Sign in'}).click();

      const banner = page.locator('#delivery-banner');
      await banner.waitFor({state: 'visible'});
      assert.match(
          await banner.textContent(),
          // One line per failing destination where the queue names them.
          /^(Notifications are not being delivered|Group default: not delivered) since .*\d\d:\d\d( [AP]M)?: login failed: 535 /);
      const row = page.locator(`#deliveries-rows tr[data-id="${id}"]`);
      await row.waitFor();
      assert.equal(await row.getAttribute('data-status'), 'queued');
      assert.match(
          await row.textContent(),
          /Backup failed.*ops@example\.com.*Queued.*login failed/);

      // The right password goes out at once, and the banner clears.
      const stored = await callApi(
          host, kAuth, 'set',
          {smtp_auth: {enable: true, user: kSmtpUser, pass: kSmtpPassword}});
      assert.equal(stored.success, true);
      await page
          .locator(`#deliveries-rows tr[data-id="${id}"][data-status="sent"]`)
          .waitFor();
      await banner.waitFor({state: 'detached'});
      assert.equal(smtp.messages.length, 1);

      // Remove, once confirmed, takes the row off the list.
      await row.getByRole('button', {name: 'Remove'}).click();
      await confirmRemove(page);
      await row.waitFor({state: 'detached'});
      assert.match(
          await page.locator('#deliveries-status').textContent(),
          /No notification/);
      assert.deepEqual(pageErrors, []);
      await context.close();
    });

// Resolves once `count` more queue listings have been answered.
async function listings(page, count) {
  for (let i = 0; i < count; ++i) {
    await page.waitForResponse((response) => {
      const body = response.request().postData() || '';
      return body.includes('.Queue') && body.includes('"list"');
    });
  }
}

test(
    'what Retry all and Remove came to stays readable through the polls',
    async () => {
      const page = await openPage(browser, host, {errors: pageErrors});
      const context = page.context();
      await signInPage(page, host);
      const status = page.locator('#deliveries-status');

      // Nothing waits: the button says so instead of doing nothing.
      await page.getByRole('button', {name: 'Retry all waiting'}).click();
      await status.filter({hasText: 'No notification is waiting to be sent.'})
          .waitFor();
      await listings(page, 2);
      assert.equal(
          await status.textContent(), 'No notification is waiting to be sent.');

      // A row removed elsewhere while this page still lists it.
      const id = notify('Scrub finished');
      const row = page.locator(`#deliveries-rows tr[data-id="${id}"]`);
      await row.filter({hasText: 'Sent'}).waitFor();
      let frozen = null;
      await page.route('**/webapi/entry', async (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.method !== 'list') return route.continue();
        if (!frozen) frozen = await (await route.fetch()).json();
        return route.fulfill({json: frozen});
      });
      await listings(page, 1);
      const removed = await callApi(
          host, 'NIVO.Core.Notification.Mail.Queue', 'remove', {id});
      assert.equal(removed.success, true);
      await row.getByRole('button', {name: 'Remove'}).click();
      await confirmRemove(page);
      await status.filter({hasText: 'Remove failed: '}).waitFor();
      const text = await status.textContent();
      assert.match(text, /^Remove failed: no notification with this id/);
      await page.unroute('**/webapi/entry');
      await listings(page, 2);
      await row.waitFor({state: 'detached'});
      assert.equal(await status.textContent(), text);
      // Refresh is a new start.
      await page.locator('#deliveries')
          .getByRole('button', {name: 'Refresh'})
          .click();
      await status.filter({hasText: 'No notification has been sent yet.'})
          .waitFor();
      assert.deepEqual(pageErrors, []);
      await context.close();
    });

test(
    'a row button keeps the keyboard focus through the polls; removed, the table takes it',
    async () => {
      const page = await openPage(browser, host, {errors: pageErrors});
      const context = page.context();
      await signInPage(page, host);
      const id = notify('Pool scrubbed');
      const row = page.locator(`#deliveries-rows tr[data-id="${id}"]`);
      await row.filter({hasText: 'Sent'}).waitFor();
      const focused = () => page.evaluate(() => {
        const active = document.activeElement;
        return {
          row: active.closest('tr')?.dataset.id ?? null,
          text: active.textContent,
          frame: active.classList.contains('table-scroll'),
        };
      });
      await page.locator('#deliveries .table-scroll').focus();
      await page.keyboard.press('Tab');
      assert.deepEqual(
          await focused(), {row: String(id), text: 'Remove', frame: false});
      await listings(page, 2);
      assert.deepEqual(
          await focused(), {row: String(id), text: 'Remove', frame: false});
      await page.keyboard.press('Enter');
      await confirmRemove(page);
      await row.waitFor({state: 'detached'});
      assert.equal((await focused()).frame, true);
      assert.deepEqual(pageErrors, []);
      await context.close();
    });
