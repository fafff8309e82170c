// axe-core over every state of the page, at a desktop and a phone width, and
// the screenshot of the page that the README shows (docs/page.png).

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {axeViolations, callApi, closedPort, launchBrowser, openPage, signInPage, sourceDir, startHost, statusText} from './support.mjs';

const kConf = 'NIVO.Core.Notification.Mail.Conf';
const kTransport = 'NIVO.Core.Notification.Mail.Transport';
const kViewports = [
  ['desktop', {width: 1280, height: 800}],
  ['phone', {width: 390, height: 844}],
];

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

async function storeSettings() {
  const answer = await callApi(host, kConf, 'set', {
    enable_mail: true,
    smtp_info: {server: 'smtp.example.net', port: 587, ssl: true},
    mail: ['ops@example.com', 'backup@example.org'],
    send_welcome_mail: false,
    subject_prefix: '[NAS01]',
    sender_name: 'Storage',
    sender_mail: 'nas@example.net',
  });
  assert.equal(answer.success, true);
}

// Each state: a name, the steps that lead to it from a page signed in
// with the stored settings, and what undoes a change it made on the device.
const kStates = [
  ['settings as stored', async () => {}],
  [
    'provider help and encryption warning',
    async (page) => {
      await page.getByLabel('Mail service').selectOption({label: 'Amazon SES'});
      await page.getByRole('radio', {name: 'None'}).check();
    }
  ],
  [
    'field errors',
    async (page) => {
      await page.locator('#server').fill('');
      await page.locator('#mail1').fill('ops@');
      await page.getByRole('button', {name: 'Save'}).click();
      await statusText(page, 'correct the marked fields');
    }
  ],
  [
    'advanced settings open, CA refused',
    async (page) => {
      await page.locator('#advanced-summary').click();
      await page.locator('#ca-pem').fill('not a certificate');
      await page.getByRole('button', {name: 'Store certificate'}).click();
      await page.locator('#ca-pem-error')
          .filter({hasText: 'Not stored'})
          .waitFor();
    }
  ],
  [
    'notification off',
    async (page) => {
      await page.locator('#enable-mail').uncheck();
    }
  ],
  [
    'switch-off confirmation',
    async (page) => {
      await page.locator('#enable-mail').uncheck();
      await page.getByRole('button', {name: 'Save'}).click();
      await page.getByRole('dialog').waitFor();
    }
  ],
  [
    'test mail failed',
    async (page) => {
      await page.locator('#server').fill('127.0.0.1');
      await page.locator('#port').fill(String(await closedPort()));
      await page.getByRole('button', {name: 'Send test mail'}).click();
      await statusText(page, 'not sent');
    }
  ],
  [
    'changed elsewhere',
    async (page) => {
      const revision = (await callApi(host, kTransport, 'get')).data.revision;
      await callApi(host, kTransport, 'set', {notify_limit: 21, revision});
      await page.locator('#subject-prefix').fill('[other]');
      await page.getByRole('button', {name: 'Save'}).click();
      await statusText(page, 'changed elsewhere');
      await callApi(host, kTransport, 'set', {notify_limit: 20});
    }
  ],
  [
    'rule dialog with its errors',
    async (page) => {
      await page.getByRole('button', {name: 'Add a rule'}).click();
      await page.getByRole('button', {name: 'Add a field match'}).click();
      await page.getByLabel('Days and hours').selectOption('during');
      await page.getByLabel('From (HH:MM)').fill('25:00');
      await page.getByRole('button', {name: 'Save rule'}).click();
      await page.locator('#rule-from-error')
          .filter({hasText: 'HH:MM'})
          .waitFor();
    }
  ],
  [
    'group form refused',
    async (page) => {
      await page.getByRole('button', {name: 'Edit group default'}).click();
      await page.getByLabel('Addresses').fill('');
      await page.getByRole('button', {name: 'Save group'}).click();
      await page.locator('#group-addresses-error')
          .filter({hasText: 'one or two'})
          .waitFor();
    }
  ],
  [
    'muted, with the per-event switches',
    async (page) => {
      await page.getByRole('button', {name: 'Silence', exact: true}).click();
      await page.locator('#mute-banner').waitFor();
      await page.getByRole('switch', {name: 'VolumeFull'}).waitFor();
    },
    async () => {
      await callApi(host, 'NIVO.Core.Notification.Rules', 'unmute');
    }
  ],
  [
    'delivery failing',
    async (page) => {
      await page.route('**/webapi/entry', async (route) => {
        const body = JSON.parse(route.request().postData());
        if (body.api !== 'NIVO.Core.Notification.Mail.Queue')
          return route.continue();
        return route.fulfill({
          json: {
            success: true,
            data: {
              items: [{
                id: 1,
                subject: 'Disk 2 failing',
                to: ['ops@example.com'],
                status: 'retrying',
                attempts: 2,
                queued_at: 1766498520,
                next_attempt: 1766499000,
                last_reply:
                    'login failed: 535 5.7.8 Username and Password not accepted',
              }]
            }
          }
        });
      });
      await page.reload();
      await page.locator('#mail-status')
          .filter({hasText: 'not being delivered'})
          .waitFor();
    }
  ],
];

test(
    'axe finds no violation and nothing is too wide in any state, at both widths',
    async () => {
      await storeSettings();
      const found = [];
      for (const [width, viewport] of kViewports) {
        // The sign-in form first.
        const login =
            await openPage(browser, host, {viewport, bypassCSP: true});
        await login.locator('#login').waitFor();
        for (const v of await axeViolations(login))
          found.push(`${width} sign-in: ${v}`);
        await login.context().close();
        for (const [name, reach, undo] of kStates) {
          const page =
              await openPage(browser, host, {viewport, bypassCSP: true});
          await signInPage(page, host);
          await page.locator('#events-list li').first().waitFor();
          await reach(page);
          for (const v of await axeViolations(page))
            found.push(`${width} ${name}: ${v}`);
          const overflow = await page.evaluate(
              () => document.documentElement.scrollWidth -
                  document.documentElement.clientWidth);
          if (overflow > 0)
            found.push(`${width} ${name}: ${overflow}px too wide`);
          if (undo) await undo(page);
          await page.context().close();
        }
      }
      assert.deepEqual(found, []);
    });

// True when two PNG pictures differ visibly: a different size, or more than
// a few pixels apart by more than a faint shade. Chromium's encoding of the
// same page varies in its bytes from run to run; the picture is rewritten
// only when the page looks different.
async function looksDifferent(page, a, b) {
  return page.evaluate(async ([a, b]) => {
    const load = (data) => new Promise((resolve, reject) => {
      const image = new Image();
      image.onload = () => resolve(image);
      image.onerror = reject;
      image.src = `data:image/png;base64,${data}`;
    });
    const [x, y] = await Promise.all([load(a), load(b)]);
    if (x.width !== y.width || x.height !== y.height) return true;
    const pixels = (image) => {
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      return context.getImageData(0, 0, image.width, image.height).data;
    };
    const p = pixels(x);
    const q = pixels(y);
    let apart = 0;
    for (let i = 0; i < p.length; i += 4) {
      if (Math.abs(p[i] - q[i]) + Math.abs(p[i + 1] - q[i + 1]) +
              Math.abs(p[i + 2] - q[i + 2]) >
          48) {
        ++apart;
      }
    }
    return apart > 20;
  }, [a.toString('base64'), b.toString('base64')]);
}

test(
    'the README picture is the page as it is now, at desktop width',
    async () => {
      await storeSettings();
      const page = await openPage(
          browser, host,
          {viewport: {width: 1280, height: 800}, bypassCSP: true});
      await signInPage(page, host);
      await page.getByLabel('Mail service').selectOption({
        label: 'Other server'
      });
      await page.locator('#mail-status').waitFor();
      await page.evaluate(() => document.activeElement.blur());
      const picture = await page.screenshot();
      const file = path.join(sourceDir, 'docs/page.png');
      const before = fs.existsSync(file) ? fs.readFileSync(file) : null;
      if (!before || await looksDifferent(page, before, picture)) {
        fs.mkdirSync(path.dirname(file), {recursive: true});
        fs.writeFileSync(file, picture);
      }
      assert.equal(
          await looksDifferent(page, fs.readFileSync(file), picture), false);
      // A real difference is seen as one.
      await page.locator('#server').fill(
          'a-much-longer-server-name.example.net');
      assert.equal(
          await looksDifferent(page, picture, await page.screenshot()), true);
      await page.context().close();
    });
