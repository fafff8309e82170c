// The mail-notification settings page in headless Chromium, against the
// real host (temporary root) and a local SMTP server with AUTH.
//
// Run: `ctest -R browser.page` in a build folder, or here after `npm ci`:
//   NIVO_BUILD_DIR=../../build/default node --test page.test.mjs
// Screenshots of the loaded page go to artifacts/ (not committed).

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {artifactsDir, callApi, closedPort, launchBrowser, setAdminPassword, startHost, startSmtp, writeSettingsFile} from './support.mjs';

const kConf = 'NIVO.Core.Notification.Mail.Conf';
const kSmtpUser = 'mailer';
const kSmtpPassword = 'Corr3ct-horse';
const kWrongPassword = 'not-the-password';
const kAdminPassword = 'Admin-Pass-7';
const kRefusedRecipient = 'nobody@example.com';  // the SMTP server says 550
const kUiBound = 15000;  // safety bound for the page to react, in ms

let host;
let smtp;
let browser;
const pageErrors = [];
const hostLogs = [];  // stderr of hosts already stopped
const ownRoots = [];  // state roots made here, removed at the end

// A fresh browser context (no cookie), the page opened at the host's root.
async function openPage(viewport = {
  width: 1280,
  height: 900
}) {
  const context = await browser.newContext({viewport});
  const page = await context.newPage();
  page.setDefaultTimeout(kUiBound);
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  page.on('console', (message) => {
    // Refused requests (a 401 before sign-in) are logged by Chromium too.
    if (message.type() === 'error' &&
        !message.text().startsWith('Failed to load resource')) {
      pageErrors.push(message.text());
    }
  });
  await page.goto(host.url);
  return page;
}

// The text a screen reader reads as the field's description.
function describedAs(field) {
  return field.evaluate(
      (input) => (input.getAttribute('aria-describedby') || '')
                     .split(/\s+/)
                     .map((id) => document.getElementById(id)?.textContent)
                     .join(' '));
}

async function signIn(page, token = host.token) {
  await page.locator('#login').waitFor();
  await page.getByLabel('Admin token').fill(token);
  await page.getByRole('button', {name: 'Sign in'}).click();
}

async function openSignedIn(viewport) {
  const page = await openPage(viewport);
  await signIn(page);
  await page.locator('#settings').waitFor();
  await waitForLoaded(page);
  return page;
}

// The form is filled once Conf/get has answered: the port is never empty then.
async function waitForLoaded(page) {
  await page.waitForFunction(
      () => document.getElementById('port').value !== '');
}

// The Conf/set and send_test requests the page makes, in order.
function recordWrites(page) {
  const writes = [];
  page.on('request', (request) => {
    if (!request.url().endsWith('/webapi/entry')) return;
    const body = JSON.parse(request.postData() || '{}');
    if (body.method === 'set' || body.method === 'send_test') writes.push(body);
  });
  return writes;
}

async function statusText(page, pattern) {
  const status = page.locator('#form-status');
  await status.filter({hasText: pattern}).waitFor();
  return status.textContent();
}

// Settings that pass every rule; tests change one thing at a time.
const kValid = {
  server: 'smtp.example.net',
  port: '587',
  mail1: 'ops@example.com',
  mail2: 'backup@example.org',
  subjectPrefix: '[NAS]',
  senderName: 'Storage Box',
  senderMail: 'nas@example.com',
};
const kFieldIds = {
  server: '#server',
  port: '#port',
  mail1: '#mail1',
  mail2: '#mail2',
  subjectPrefix: '#subject-prefix',
  senderName: '#sender-name',
  senderMail: '#sender-mail',
  authUser: '#auth-user',
  authPass: '#auth-pass',
};

async function fillForm(page, values) {
  await page.locator('#enable-mail').check();
  for (const [key, value] of Object.entries(values)) {
    await page.locator(kFieldIds[key]).fill(value);
  }
}

before(async () => {
  fs.mkdirSync(artifactsDir, {recursive: true});
  smtp = await startSmtp(
      {user: kSmtpUser, password: kSmtpPassword, refuse: [kRefusedRecipient]});
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await smtp?.stop();
  for (const root of ownRoots) fs.rmSync(root, {recursive: true, force: true});
});

describe('sign-in', () => {
  test(
      'asks for a sign-in, refuses a wrong token, accepts the right one',
      async () => {
        const page = await openPage();
        await page.locator('#login').waitFor();
        assert.equal(await page.locator('#settings').isVisible(), false);
        // A first-time administrator learns where the token is.
        assert.match(
            await describedAs(page.getByLabel('Admin token')),
            /webapi-admin\.token/);

        await signIn(page, 'not-the-token');
        await page.locator('#login-error')
            .filter({hasText: 'not right'})
            .waitFor();
        assert.equal(await page.locator('#settings').isVisible(), false);

        await signIn(page);
        await page.locator('#settings').waitFor();
        await waitForLoaded(page);
        // A fresh device: notification off, the default port, nothing else.
        assert.equal(await page.locator('#enable-mail').isChecked(), false);
        assert.equal(await page.locator('#port').inputValue(), '25');
        await page.context().close();
      });

  test('signs in with the password, and out again for good', async () => {
    await setAdminPassword(host, kAdminPassword);
    const page = await openPage();
    await page.locator('#login').waitFor();
    await page.getByRole('radio', {name: 'Password'}).check();
    assert.match(
        await describedAs(page.getByLabel('Admin password')),
        /nivo-webapi passwd/);
    await page.getByLabel('Admin password').fill('Admin-Pass-8');
    await page.getByRole('button', {name: 'Sign in'}).click();
    await page.locator('#login-error')
        .filter({hasText: 'That password is not right.'})
        .waitFor();
    await page.getByLabel('Admin password').fill(kAdminPassword);
    await page.getByRole('button', {name: 'Sign in'}).click();
    await page.locator('#settings').waitFor();

    // A password typed but not saved does not outlive the sign-out.
    await page.locator('#enable-mail').check();
    await page.getByLabel('The server requires a login').check();
    await page.locator('#auth-pass').fill(kSmtpPassword);
    await page.getByLabel('Client secret').fill('client-secret-1');
    await page.getByRole('button', {name: 'Log out'}).click();
    await page.locator('#login').waitFor();
    assert.deepEqual(
        await page.evaluate(
            () => [...document.querySelectorAll('input[type="password"]')]
                      .map((input) => input.value)
                      .filter((value) => value !== '')),
        []);
    await page.reload();
    await page.locator('#login').waitFor();
    assert.equal(await page.locator('#settings').isVisible(), false);
    await page.context().close();
  });

  test(
      'with a slow host, the form shows once it holds the stored settings',
      async () => {
        const page = await openPage();
        let reading;
        const reached = new Promise((resolve) => {
          reading = resolve;
        });
        await page.route('**/webapi/entry', async (route) => {
          const body = JSON.parse(route.request().postData());
          if (body.api === kConf && body.method === 'get') {
            reading();
            await new Promise((resolve) => setTimeout(resolve, 1000));
          }
          return route.continue();
        });
        await signIn(page);
        await reached;
        // Nothing can be typed into a form the stored settings then replace.
        assert.equal(await page.locator('#settings').isVisible(), false);
        assert.equal(await page.locator('#login').isVisible(), false);
        assert.equal(await page.locator('#loading').isVisible(), true);
        await page.locator('#settings').waitFor();
        assert.equal(await page.locator('#loading').isVisible(), false);
        const stored = (await callApi(host, kConf, 'get')).data;
        assert.equal(
            await page.locator('#port').inputValue(),
            String(stored.smtp_info.port));
        assert.equal(
            await page.evaluate(() => document.activeElement.id),
            'enable-mail');
        await page.context().close();
      });

  test(
      'after the session ends, signing in again keeps what was typed',
      async () => {
        const page = await openSignedIn();
        await fillForm(page, {...kValid, server: 'kept.example.net'});
        await page.context().clearCookies();
        await page.getByRole('button', {name: 'Save'}).click();
        await page.locator('#login-error')
            .filter({hasText: 'session has ended'})
            .waitFor();
        await signIn(page);
        await page.locator('#settings').waitFor();
        assert.equal(
            await page.locator('#server').inputValue(), 'kept.example.net');
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        assert.equal(
            (await callApi(host, kConf, 'get')).data.smtp_info.server,
            'kept.example.net');
        await page.context().close();
      });
});

describe('settings', () => {
  test(
      'saved settings come back after a reload and agree with Conf/get',
      async () => {
        const page = await openSignedIn();
        const writes = recordWrites(page);
        await fillForm(page, kValid);
        await page.getByRole('radio', {name: 'STARTTLS'}).check();
        await page.locator('#welcome-mail').check();
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');

        // Authentication was not touched, so it was not sent.
        assert.equal(writes.length, 1);
        assert.equal('smtp_auth' in writes[0].params, false);

        await page.reload();
        await page.locator('#settings').waitFor();
        await page.waitForFunction(
            (server) => document.getElementById('server').value === server,
            kValid.server);
        for (const [key, value] of Object.entries(kValid)) {
          assert.equal(
              await page.locator(kFieldIds[key]).inputValue(), value, key);
        }
        assert.equal(
            await page.getByRole('radio', {name: 'STARTTLS'}).isChecked(),
            true);
        assert.equal(await page.locator('#welcome-mail').isChecked(), true);

        const answer = await callApi(host, kConf, 'get');
        assert.equal(answer.success, true);
        assert.deepEqual(
            answer.data.smtp_info,
            {server: kValid.server, port: 587, ssl: true});
        assert.deepEqual(answer.data.mail, [kValid.mail1, kValid.mail2]);
        assert.equal(answer.data.subject_prefix, kValid.subjectPrefix);
        assert.equal(answer.data.sender_name, kValid.senderName);
        assert.equal(answer.data.sender_mail, kValid.senderMail);
        assert.equal(answer.data.enable_mail, true);
        assert.equal(answer.data.send_welcome_mail, true);

        // The recent changes show this save, newest first.
        const changes = page.locator('#events-list li');
        await changes
            .filter({hasText: `SMTP server changed to "${kValid.server}".`})
            .waitFor();
        const texts = await changes.allTextContents();
        assert.ok(
            texts.some(
                (t) => t.includes(
                    `First recipient changed to "${kValid.mail1}".`)),
            texts.join('\n'));
        assert.ok(
            texts.some((t) => t.includes('SMTP port changed to 587.')),
            texts.join('\n'));
        await page.context().close();
      });

  test(
      'too-long and malformed values are flagged before anything is sent',
      async () => {
        const page = await openSignedIn();
        const writes = recordWrites(page);
        const cases = [
          {
            name: 'server of 256 bytes',
            key: 'server',
            value: 'a'.repeat(256),
            error: 'At most 255 bytes; this is 256.'
          },
          {
            name: 'port out of range',
            key: 'port',
            value: '65536',
            error: '1 to 65535'
          },
          {
            name: 'first recipient without domain',
            key: 'mail1',
            value: 'ops@',
            error: 'Enter an address'
          },
          {
            name: 'second recipient with two @',
            key: 'mail2',
            value: 'a@@example.com',
            error: 'Enter an address'
          },
          // 65 characters, 130 bytes: the limit counts bytes.
          {
            name: 'subject prefix of 130 bytes',
            key: 'subjectPrefix',
            value: 'é'.repeat(65),
            error: 'At most 128 bytes; this is 130.'
          },
          {
            name: 'sender name with a quote',
            key: 'senderName',
            value: 'The "NAS"',
            error: 'cannot hold'
          },
          {
            name: 'sender address with a space',
            key: 'senderMail',
            value: 'nas box@example.com',
            error: 'Enter an address'
          },
        ];
        // Send test mail checks only what it sends: not the sender fields.
        const testChecks =
            new Set(['server', 'port', 'mail1', 'mail2', 'subjectPrefix']);
        for (const c of cases) {
          await fillForm(page, {...kValid, [c.key]: c.value});
          await page.getByRole('button', {name: 'Save'}).click();
          const field = page.locator(kFieldIds[c.key]);
          assert.equal(
              await field.getAttribute('aria-invalid'), 'true', c.name);
          const error = page.locator(`${kFieldIds[c.key]}-error`);
          assert.match(
              await error.textContent(), new RegExp(escape(c.error)), c.name);
          // The fault is announced where focus lands, and the value is kept.
          assert.equal(
              await field.evaluate((e) => e === document.activeElement), true,
              c.name);
          assert.equal(await field.inputValue(), c.value, c.name);
          if (testChecks.has(c.key)) {
            await page.getByRole('button', {name: 'Send test mail'}).click();
          }
          assert.equal(writes.length, 0, `${c.name}: a request was sent`);
        }

        // Switching authentication on makes the password required.
        await fillForm(page, kValid);
        await page.getByLabel('The server requires a login').check();
        await page.locator('#auth-user').fill(kSmtpUser);
        await page.getByRole('button', {name: 'Save'}).click();
        assert.equal(
            await page.locator('#auth-pass-error').textContent(),
            'Enter the password.');
        assert.equal(writes.length, 0);

        // Length faults show while typing, before Save.
        await page.locator('#subject-prefix').fill('x'.repeat(129));
        assert.match(
            await page.locator('#subject-prefix-error').textContent(),
            /At most 128 bytes/);
        await page.locator('#subject-prefix').fill('x'.repeat(128));
        assert.equal(
            await page.locator('#subject-prefix-error').textContent(), '');
        await page.context().close();
      });

  test('the page and the device agree on which values to refuse', async () => {
    // Each value goes once through the form (is it flagged?) and once
    // straight to Conf/set (is it refused?). Both must answer alike.
    const cases = [
      ['server', 'a'.repeat(255)],
      ['server', 'a'.repeat(256)],
      ['server', ''],
      ['server', 'ü'.repeat(127)],
      ['server', 'ü'.repeat(128)],
      ['port', '1'],
      ['port', '65535'],
      ['port', '0'],
      ['port', '65536'],
      ['mail1', 'a@b.co'],
      ['mail1', ''],
      ['mail1', 'ops@localhost'],
      ['mail1', 'a..b@x.io'],
      ['mail1', '.a@x.io'],
      ['mail1', 'a@-x.io'],
      ['mail1', 'a@x_y.io'],
      ['mail1', 'ü@x.io'],
      ['mail1', 'x!#$%&\'*+-/=?^_`{|}~@x.io'],
      ['mail1', 'a@[127.0.0.1]'],
      ['mail1', 'a@[127.0.0.01]'],
      ['mail1', 'a@[IPv6:2001:db8::1]'],
      ['mail1', 'a@[IPv6:1::2::3]'],
      ['mail1', 'a@b@x.io'],
      ['mail1', `${'a'.repeat(64)}@x.io`],
      ['mail1', `${'a'.repeat(65)}@x.io`],
      ['mail1', `a@${'b'.repeat(64)}.io`],
      ['mail2', ''],
      ['mail2', 'b@x.io'],
      ['mail2', 'b@x'],
      ['subjectPrefix', ''],
      ['subjectPrefix', 'é'.repeat(64)],
      ['subjectPrefix', 'é'.repeat(65)],
      ['subjectPrefix', 'a\tb'],
      ['senderName', 'x'.repeat(256)],
      ['senderName', 'x'.repeat(257)],
      ['senderName', '日本'.repeat(43)],
      ['senderName', 'a=b'],
      ['senderName', 'a?b'],
      ['senderName', 'a\\b'],
      ['senderName', 'O\'Neil & Co.'],
      ['senderMail', ''],
      ['senderMail', 'nas@x.io'],
      ['senderMail', 'nas@'],
    ];
    const toParams = (key, value) => {
      const v = {...kValid, [key]: value};
      return {
        enable_mail: true,
        smtp_info: {server: v.server, port: Number(v.port), ssl: false},
        mail: [v.mail1, v.mail2],
        send_welcome_mail: false,
        subject_prefix: v.subjectPrefix,
        sender_name: v.senderName,
        sender_mail: v.senderMail,
      };
    };
    const page = await openSignedIn();
    // Whatever the form lets through is stopped here: only its verdict counts.
    await page.route(
        '**/webapi/entry',
        (route) =>
            (JSON.parse(route.request().postData()).method === 'set' ?
                 route.abort() :
                 route.continue()));
    const disagreements = [];
    for (const [key, value] of cases) {
      await fillForm(page, {...kValid, [key]: value});
      await page.getByRole('button', {name: 'Save'}).click();
      const flagged =
          (await page.locator(kFieldIds[key]).getAttribute('aria-invalid')) ===
          'true';
      const answer = await callApi(host, kConf, 'set', toParams(key, value));
      if (flagged === answer.success) {
        disagreements.push(
            `${key}=${JSON.stringify(value)}: page ${
                flagged ? 'flags' : 'passes'}` +
            `, device answers ${JSON.stringify(answer.error || 'success')}`);
      }
    }
    assert.deepEqual(disagreements, []);
    await page.context().close();
  });

  test(
      'a value the device refuses is reported and the typed values stay',
      async () => {
        const page = await openSignedIn();
        // The device's own check is the last word: change the request on its
        // way (as a stale page could) so the real host answers 4600.
        await page.route('**/webapi/entry', async (route) => {
          const body = JSON.parse(route.request().postData());
          if (body.method !== 'set') return route.continue();
          body.params.smtp_info.server = 'x'.repeat(256);
          return route.continue({postData: JSON.stringify(body)});
        });
        await fillForm(page, {
          ...kValid,
          server: 'typed.example.net',
          mail1: 'typed@example.com'
        });
        await page.getByRole('button', {name: 'Save'}).click();
        const text = await statusText(page, '4600');
        assert.match(text, /Saving the settings failed/);
        assert.match(text, /refused one of the values/);
        assert.equal(
            await page.locator('#server').inputValue(), 'typed.example.net');
        assert.equal(
            await page.locator('#mail1').inputValue(), 'typed@example.com');
        const answer = await callApi(host, kConf, 'get');
        assert.notEqual(answer.data.smtp_info.server, 'typed.example.net');
        await page.context().close();
      });
});

describe('notification off', () => {
  test(
      'switching off asks first, names what is cleared, sends only the switch',
      async () => {
        const page = await openSignedIn();
        const writes = recordWrites(page);
        await fillForm(page, kValid);
        await page.locator('#welcome-mail').check();
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        await page.locator('#enable-mail').uncheck();
        assert.equal(await page.locator('#server').isDisabled(), true);

        // Kept on: nothing is sent.
        await page.getByRole('button', {name: 'Save'}).click();
        const dialog =
            page.getByRole('dialog', {name: 'Switch notification mail off?'});
        await dialog.waitFor();
        const text = await dialog.textContent();
        for (const cleared
                 of [kValid.server, kValid.mail1, kValid.mail2,
                     'The welcome mail to new users goes off as well.']) {
          assert.ok(text.includes(cleared), `${cleared} not named: ${text}`);
        }
        await page.getByRole('button', {name: 'Keep it on'}).click();
        await statusText(page, 'Not saved: notification mail stays on.');
        assert.equal(writes.length, 1);

        await page.getByRole('button', {name: 'Save'}).click();
        await page.getByRole('button', {name: 'Switch off and clear'}).click();
        await statusText(page, 'Settings saved.');
        assert.equal(await dialog.isVisible(), false);
        assert.deepEqual(writes[1].params, {enable_mail: false});
        const stored = (await callApi(host, kConf, 'get')).data;
        assert.equal(stored.enable_mail, false);
        assert.equal(stored.send_welcome_mail, false);
        assert.equal(await page.locator('#enable-mail').isChecked(), false);
        await page.context().close();
      });
});

describe('test mail', () => {
  test(
      'unsaved values reach the SMTP server; a wrong password shows 535',
      async () => {
        const stored = (await callApi(host, kConf, 'get')).data;
        const page = await openSignedIn();
        // The busy state is shown while the request runs.
        await page.evaluate(() => {
          window.seenLabels = [];
          const button = document.getElementById('send-test');
          new MutationObserver(() => window.seenLabels.push(button.textContent))
              .observe(
                  button,
                  {childList: true, characterData: true, subtree: true});
        });
        await fillForm(page, {
          server: '127.0.0.1',
          port: String(smtp.port),
          mail1: 'first@example.com',
          mail2: '',
          subjectPrefix: '[Test]',
        });
        await page.getByRole('radio', {name: 'None'}).check();
        await page.getByLabel('The server requires a login').check();
        await page.locator('#auth-user').fill(kSmtpUser);
        await page.locator('#auth-pass').fill(kSmtpPassword);
        const before = smtp.messages.length;
        await page.getByRole('button', {name: 'Send test mail'}).click();
        await statusText(page, 'Test mail sent to first@example.com.');
        assert.ok((await page.evaluate(() => window.seenLabels))
                      .includes('Sending…'));
        const [message] = (await smtp.waitForMessages(before)).slice(before);
        assert.deepEqual(message.rcpt_tos, ['first@example.com']);
        assert.match(message.data, /Subject: .*\[Test\]/);

        await page.locator('#auth-pass').fill(kWrongPassword);
        await page.getByRole('button', {name: 'Send test mail'}).click();
        const text = await statusText(page, 'not sent');
        assert.match(text, /The server said: .*535/);
        assert.equal(smtp.messages.length, before + 1);

        // Nothing of the test was stored.
        assert.deepEqual((await callApi(host, kConf, 'get')).data, stored);
        await page.context().close();
      });

  test(
      'with the authentication unchanged the stored password is used',
      async () => {
        const page = await openSignedIn();
        const writes = recordWrites(page);
        await fillForm(page, {
          ...kValid,
          server: '127.0.0.1',
          port: String(smtp.port),
          mail1: 'stored@example.com',
        });
        await page.getByRole('radio', {name: 'None'}).check();
        await page.getByLabel('The server requires a login').check();
        await page.locator('#auth-user').fill(kSmtpUser);
        await page.locator('#auth-pass').fill(kSmtpPassword);
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        assert.deepEqual(
            writes[0].params.smtp_auth,
            {enable: true, user: kSmtpUser, pass: kSmtpPassword});

        await page.reload();
        await waitForLoaded(page);
        // The password never comes back to the page.
        assert.equal(await page.locator('#auth-pass').inputValue(), '');
        assert.match(
            await page.locator('#auth-pass-hint').textContent(),
            /keep the stored password/);
        assert.equal(await page.locator('#auth-user').inputValue(), kSmtpUser);

        const before = smtp.messages.length;
        await page.getByRole('button', {name: 'Send test mail'}).click();
        await statusText(page, 'Test mail sent to stored@example.com');
        const sent = writes.filter((w) => w.method === 'send_test');
        assert.equal(sent.length, 1);
        assert.equal('smtp_auth' in sent[0].params, false);
        await smtp.waitForMessages(before);

        // A new login name needs the password again.
        await page.locator('#auth-user').fill('someone-else');
        await page.getByRole('button', {name: 'Save'}).click();
        assert.equal(
            await page.locator('#auth-pass-error').textContent(),
            'Enter the password.');
        assert.equal(writes.filter((w) => w.method === 'set').length, 1);
        await page.context().close();
      });

  test(
      'a recipient the server refuses is named, and the other one is told it got the mail',
      async () => {
        const page = await openSignedIn();
        await fillForm(page, {
          server: '127.0.0.1',
          port: String(smtp.port),
          mail1: 'first@example.com',
          mail2: kRefusedRecipient,
        });
        await page.getByRole('radio', {name: 'None'}).check();
        await page.getByLabel('The server requires a login').check();
        await page.locator('#auth-user').fill(kSmtpUser);
        await page.locator('#auth-pass').fill(kSmtpPassword);
        const before = smtp.messages.length;
        await page.getByRole('button', {name: 'Send test mail'}).click();
        const text = await statusText(page, 'The server said');
        const [message] = (await smtp.waitForMessages(before)).slice(before);
        assert.deepEqual(message.rcpt_tos, ['first@example.com']);
        assert.match(
            text,
            /^The test mail went to first@example\.com only: the server refused the other recipient\. The server said: 550 5\.1\.1 <nobody@example\.com>/);
        assert.doesNotMatch(text, /not sent/);

        // Refused alone, it was sent to no one.
        await page.locator('#mail1').fill(kRefusedRecipient);
        await page.locator('#mail2').fill('');
        await page.getByRole('button', {name: 'Send test mail'}).click();
        await statusText(page, 'The test mail was not sent');
        assert.equal(smtp.messages.length, before + 1);
        await page.context().close();
      });
});

describe('keyboard', () => {
  test(
      'fill and save with the keyboard alone, focus always visible',
      async () => {
        const page = await openSignedIn();
        await page.waitForFunction(
            () => document.activeElement.id === 'enable-mail');
        const focusRing = () => page.evaluate(() => {
          const style = getComputedStyle(document.activeElement);
          return {
            id: document.activeElement.id,
            style: style.outlineStyle,
            width: parseFloat(style.outlineWidth)
          };
        });
        await page.keyboard.press('Tab');
        await page.keyboard.press('Shift+Tab');
        let ring = await focusRing();
        assert.equal(ring.id, 'enable-mail');
        assert.ok(
            ring.style !== 'none' && ring.width >= 2, JSON.stringify(ring));
        if (!(await page.locator('#enable-mail').isChecked()))
          await page.keyboard.press('Space');
        await page.keyboard.press('Tab');
        assert.equal((await focusRing()).id, 'preset');
        await page.keyboard.press('Tab');
        ring = await focusRing();
        assert.equal(ring.id, 'server');
        assert.ok(
            ring.style !== 'none' && ring.width >= 2, JSON.stringify(ring));
        await page.keyboard.press('Control+A');
        await page.keyboard.type('mx.example.org');
        await page.keyboard.press('Tab');
        await page.keyboard.press('Control+A');
        await page.keyboard.type('2525');
        await page.keyboard.press('Enter');
        await statusText(page, 'Settings saved.');
        const stored = (await callApi(host, kConf, 'get')).data;
        assert.equal(stored.smtp_info.server, 'mx.example.org');
        assert.equal(stored.smtp_info.port, 2525);
        await page.context().close();
      });
});

describe('layout', () => {
  test(
      'labelled fields alike, no sideways scroll when narrow; screenshots',
      async () => {
        // 320 px: a phone, or a desktop window at 400 % zoom.
        for (const [name, viewport] of [
                 ['wide', {width: 1280, height: 900}],
                 ['narrow', {width: 380, height: 800}],
                 ['smallest', {width: 320, height: 640}]]) {
          const page = await openSignedIn(viewport);
          await page.locator('#events-list li').first().waitFor();
          await page.locator('#deliveries-title').waitFor();
          // Every box to type in looks alike, address fields too.
          await page.getByLabel('Provider').selectOption('custom');
          const heights = await page.evaluate(
              () => [...document.querySelectorAll(
                         '#oauth-form input:is([type="text"], [type="url"])')]
                        .map((input) => input.getBoundingClientRect().height));
          assert.equal(new Set(heights).size, 1, `${name}: heights ${heights}`);
          const unlabelled = await page.evaluate(
              () => [...document.querySelectorAll('input')]
                        .filter((input) => input.labels.length === 0)
                        .map((input) => input.id || input.name));
          assert.deepEqual(unlabelled, [], name);
          const overflow = await page.evaluate(
              () => document.documentElement.scrollWidth -
                  document.documentElement.clientWidth);
          assert.ok(
              overflow <= 0, `${name}: ${overflow}px wider than the screen`);
          await page.screenshot({
            path: path.join(artifactsDir, `page-${name}.png`),
            fullPage: true
          });
          await page.context().close();
        }
      });
});

describe('oauth', () => {
  test(
      'the OAuth state is shown, kept on Save, and switched off on request',
      async () => {
        // The revocation goes to a local port where nothing listens: it fails
        // at once, which the device logs and gets past.
        hostLogs.push(host.log());
        await host.stop();
        const root = fs.mkdtempSync(
            path.join(path.dirname(host.root), 'nivo-page-oauth-'));
        ownRoots.push(root);
        writeSettingsFile(root, 'usr/nivo/etc/nivosmtp.conf', {
          oauth_revoke_url: `https://127.0.0.1:${await closedPort()}/revoke`,
        });
        host = await startHost({root});
        const seeded = await callApi(host, kConf, 'set', {
          enable_mail: true,
          smtp_info: {server: 'smtp.gmail.example', port: 465, ssl: true},
          mail: ['ops@example.com', ''],
          send_welcome_mail: false,
          smtp_auth:
              {enable: true, user: 'ops@gmail.example', pass: 'access-token-1'},
          enable_oauth: true,
          smtp_oauth: {refresh_token: 'refresh-token-1', expires_in: '3599'},
        });
        assert.equal(seeded.success, true, JSON.stringify(seeded));

        const page = await openSignedIn();
        const writes = recordWrites(page);
        await page.locator('#oauth-state')
            .filter({hasText: 'Signed in with OAuth as ops@gmail.example'})
            .waitFor();
        assert.equal(await page.locator('#password-auth').isVisible(), false);

        await page.locator('#subject-prefix').fill('[Mail]');
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        assert.equal(writes[0].params.enable_oauth, true);
        assert.equal('smtp_auth' in writes[0].params, false);
        let stored = (await callApi(host, kConf, 'get')).data;
        assert.equal(stored.enable_oauth, true);
        assert.equal(stored.subject_prefix, '[Mail]');

        // The OAuth section tells the same.
        await page.locator('#oauth-status')
            .filter(
                {hasText: 'Signed in with the provider as ops@gmail.example'})
            .waitFor();
        await page.getByRole('button', {name: 'Switch off OAuth'}).click();
        await page.locator('#oauth-state')
            .filter({hasText: 'will be switched off'})
            .waitFor();
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        await page.locator('#oauth-status')
            .filter({hasText: 'OAuth sign-in is off'})
            .waitFor();
        assert.equal(
            await page.getByRole('button', {name: 'Sign in again'}).isVisible(),
            false);
        assert.equal('enable_oauth' in writes[1].params, false);
        assert.deepEqual(writes[1].params.smtp_auth, {enable: false});
        stored = (await callApi(host, kConf, 'get')).data;
        assert.equal(stored.enable_oauth, false);
        assert.equal(stored.smtp_auth.enable, false);
        assert.equal(await page.locator('#oauth-panel').isVisible(), false);
        assert.equal(await page.locator('#password-auth').isVisible(), true);
        await page.context().close();
      });
});

describe('settings key', () => {
  test(
      'a replaced settings key is a banner after sign-in, and none before',
      async () => {
        const root = fs.mkdtempSync(path.join(os.tmpdir(), 'nivo-page-key-'));
        ownRoots.push(root);
        let keyed = await startHost({root});
        const auth = await callApi(
            keyed, 'NIVO.Core.Notification.Mail.Auth', 'set',
            {smtp_auth: {enable: true, user: kSmtpUser, pass: kSmtpPassword}});
        assert.equal(auth.success, true);
        hostLogs.push(keyed.log());
        await keyed.stop();
        // Another key of the right size: the stored password no longer
        // decrypts.
        fs.writeFileSync(
            path.join(root, 'etc/nivo/secret.key'), crypto.randomBytes(32),
            {mode: 0o600});
        keyed = await startHost({root});
        try {
          const context = await browser.newContext();
          const page = await context.newPage();
          page.setDefaultTimeout(kUiBound);
          await page.goto(keyed.url);
          await page.locator('#login').waitFor();
          assert.equal(await page.locator('#key-problem').isVisible(), false);
          await signIn(page, keyed.token);
          const banner = page.locator('#key-problem');
          await banner.filter({hasText: 'nivo-webapi key import'}).waitFor();
          assert.match(await banner.textContent(), /secret\.key/);
          await page.getByRole('button', {name: 'Log out'}).click();
          await page.locator('#login').waitFor();
          assert.equal(await banner.isVisible(), false);
          await context.close();
        } finally {
          hostLogs.push(keyed.log());
          await keyed.stop();
        }
      });
});

describe('hygiene', () => {
  test('no script or CSP error, and no secret in the host log', () => {
    assert.deepEqual(pageErrors, []);
    const log = hostLogs.concat(host.log()).join('');
    for (const secret
             of [kSmtpPassword, kWrongPassword, host.token, 'access-token-1',
                 'refresh-token-1']) {
      assert.equal(
          log.includes(secret), false, 'a secret reached the host log');
    }
  });
});

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}
