// The Deliveries section's filters and each item's route, and the failure
// banner's line per destination, in headless Chromium against the real host,
// whose worker sends to a local SMTP server.
//
// Run: `ctest -R browser.deliveries_filters` in a build folder.

import assert from 'node:assert/strict';
import {spawnSync} from 'node:child_process';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {buildDir, callApi, launchBrowser, openPage, signInPage, startHost, startSmtp, storeMailSettings, writeShortWaits} from './support.mjs';

const kAuth = 'NIVO.Core.Notification.Mail.Auth';
const kQueue = 'NIVO.Core.Notification.Mail.Queue';
const kSmtpUser = 'mailer';
const kSmtpPassword = 'Corr3ct-horse';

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
      host, {port: smtp.port, user: kSmtpUser, pass: kSmtpPassword});
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await smtp?.stop();
});

// Queues one notification; the exit status.
function notify(subject, flags) {
  const result = spawnSync(
      path.join(buildDir, 'bin/nivo-notify'),
      ['--root', host.root, '--subject', subject, '--body', 'Test.', ...flags],
      {timeout: 10000});
  return result.status;
}

const rows = (page) => page.locator('#deliveries-rows tr');

test(
    'filters by status, severity and event; each item shows its route',
    async () => {
      assert.equal(
          notify(
              'Disk 2 failed',
              ['--event', 'DiskFailed', '--severity', 'critical']),
          0);
      assert.equal(notify('Volume 1 at 95 %', ['--event', 'VolumeFull']), 0);
      assert.equal(notify('Backup done', ['--event', 'BackupFinished']), 0);
      await smtp.waitForMessages(2);

      const page = await openPage(browser, host, {errors: pageErrors});
      await signInPage(page, host);
      await rows(page).nth(2).waitFor();
      const disk = rows(page).filter({hasText: 'Disk 2 failed'});
      assert.match(
          await disk.locator('.item-route').textContent(),
          /^DiskFailed, critical · rule default → group default$/);

      const cases = [
        [
          'severity warning or worse', 'severity', 'warning',
          ['Volume 1 at 95 %', 'Disk 2 failed']
        ],
        ['severity critical', 'severity', 'critical', ['Disk 2 failed']],
        ['one event', 'event', 'BackupFinished', ['Backup done']],
      ];
      for (const [name, filter, value, expected] of cases) {
        const answered = page.waitForResponse((response) => {
          const body = JSON.parse(response.request().postData() || '{}');
          return body.api === kQueue && body.params[filter] === value;
        });
        await page.locator(`#deliveries-filter-${filter}`).selectOption(value);
        await answered;
        await page.waitForFunction(
            (count) =>
                document.querySelectorAll('#deliveries-rows tr').length ===
                count,
            expected.length);
        assert.deepEqual(
            (await rows(page).allTextContents())
                .map((text) => expected.find((s) => text.includes(s)))
                .sort(),
            [...expected].sort(), name);
        await page.locator(`#deliveries-filter-${filter}`).selectOption('');
      }
      // A filter that matches nothing says so.
      await page.locator('#deliveries-filter-status').selectOption('failed');
      await page.locator('#deliveries-status')
          .filter({hasText: 'No notification matches these filters.'})
          .waitFor();
      assert.equal(await rows(page).count(), 0);
      assert.deepEqual(pageErrors, []);
      await page.context().close();
    });

test('the failure banner names each failing destination', async () => {
  const stored = await callApi(
      host, kAuth, 'set',
      {smtp_auth: {enable: true, user: kSmtpUser, pass: 'not-the-password'}});
  assert.equal(stored.success, true);
  assert.equal(notify('Login check', []), 0);
  const page = await openPage(browser, host, {errors: pageErrors});
  await signInPage(page, host);
  const banner = page.locator('#delivery-banner');
  await banner.waitFor();
  await banner.filter({hasText: 'Group default: not delivered since'})
      .waitFor();
  assert.match(await banner.textContent(), /535/);
  await page.context().close();
});
