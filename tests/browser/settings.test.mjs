// The settings page's choices beyond the plain form, in headless Chromium
// against the real host and a local SMTP server that requires STARTTLS with
// a certificate of its own test CA: encryption, provider presets, advanced
// transport settings and the CA certificate, two tabs, reset, help and
// errors, and the keyboard-only paths through them.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, describe, test} from 'node:test';

import {callApi, openPage, signInPage, startHost, startSmtp, statusText} from './support.mjs';

const kConf = 'NIVO.Core.Notification.Mail.Conf';
const kTransport = 'NIVO.Core.Notification.Mail.Transport';
const kUser = 'ops@gmail.example';
const kAppPassword = 'abcd efgh ijkl mnop';

let host;
let smtp;
let browser;
const errors = [];

before(async () => {
  const {launchBrowser} = await import('./support.mjs');
  smtp = await startSmtp({user: kUser, password: kAppPassword, tls: true});
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await smtp?.stop();
});

async function signedIn(options = {}) {
  const page = await openPage(browser, host, {errors, ...options});
  await signInPage(page, host);
  return page;
}

async function storeSettings(overrides = {}) {
  const answer = await callApi(host, kConf, 'set', {
    enable_mail: true,
    smtp_info: {server: 'smtp.example.net', port: 587, ssl: true},
    mail: ['ops@example.com', 'backup@example.org'],
    send_welcome_mail: false,
    ...overrides,
  });
  assert.equal(answer.success, true, JSON.stringify(answer));
}

// Presses Tab until the element with `id` has the focus (at most `bound`
// presses), as a keyboard user moves through the page. Going back up the
// form goes round the whole page, past the rules and groups sections.
async function tabTo(page, id, bound = 200) {
  for (let i = 0; i < bound; ++i) {
    if (await page.evaluate(
            (want) => document.activeElement?.id === want, id)) {
      return;
    }
    await page.keyboard.press('Tab');
  }
  throw new Error(`#${id} not reached with ${bound} presses of Tab`);
}

async function typeInto(page, id, text) {
  await tabTo(page, id);
  await page.keyboard.press('Control+A');
  if (text === '') {
    await page.keyboard.press('Delete');
  } else {
    await page.keyboard.type(text);
  }
}

const checkedEncryption = (page) => page.evaluate(
    () => document.querySelector('input[name="encryption"]:checked')?.value);

describe('encryption', () => {
  test(
      'the choice maps onto ssl and the TLS mode, with the usual port',
      async () => {
        const page = await signedIn();
        await page.locator('#enable-mail').check();
        await page.locator('#mail1').fill('ops@example.com');
        await page.locator('#server').fill('smtp.example.net');
        // Choosing a mode moves a usual port along; a port of one's own stays.
        await page.getByRole('radio', {name: 'SSL/TLS'}).check();
        assert.equal(await page.locator('#port').inputValue(), '465');
        await page.getByRole('radio', {name: 'STARTTLS'}).check();
        assert.equal(await page.locator('#port').inputValue(), '587');

        const cases = [
          // [choice, port, stored ssl, stored TLS mode]
          ['SSL/TLS', '465', true, ''],  // the port already says it
          ['STARTTLS', '465', true, 'starttls'],
          ['SSL/TLS', '2465', true, 'implicit'],
          ['None', '2465', false, 'implicit'],  // unused without encryption
          ['STARTTLS', '587', true, 'starttls'],
        ];
        for (const [choice, port, ssl, mode] of cases) {
          const name = `${choice} on ${port}`;
          await page.getByRole('radio', {name: choice}).check();
          await page.locator('#port').fill(port);
          await page.getByRole('button', {name: 'Save'}).click();
          await statusText(page, 'Settings saved.');
          const conf = (await callApi(host, kConf, 'get')).data;
          assert.equal(conf.smtp_info.ssl, ssl, name);
          assert.equal(conf.smtp_info.port, Number(port), name);
          const transport = (await callApi(host, kTransport, 'get')).data;
          assert.equal(transport.smtp_tls_mode, mode, name);
          await page.reload();
          await page.waitForFunction(
              (p) => document.getElementById('port').value === p, port);
          assert.equal(
              await checkedEncryption(page),
              {None: 'none',
               STARTTLS: 'starttls',
               'SSL/TLS': 'implicit'}[choice],
              name);
        }
        await page.context().close();
      });

  test(
      'a password that would travel unencrypted is warned of first',
      async () => {
        const page = await signedIn();
        await page.locator('#enable-mail').check();
        const warning = page.locator('#plain-warning');
        const cases = [
          // [server, encryption, login, allow plain, warning]
          ['smtp.example.net', 'None', true, false, /would travel readable/],
          ['smtp.example.net', 'None', true, true, /travels readable/],
          ['smtp.example.net', 'STARTTLS', true, false, null],
          ['smtp.example.net', 'None', false, false, null],
          ['127.0.0.1', 'None', true, false, null],
        ];
        await page.locator('#advanced-summary').click();
        for (const [server, choice, login, plain, expected] of cases) {
          const name = `${server} ${choice} login=${login} plain=${plain}`;
          await page.locator('#server').fill(server);
          await page.getByRole('radio', {name: choice}).check();
          await page.locator('#auth-enable').setChecked(login);
          await page.locator('#allow-plain').setChecked(plain);
          const text = await warning.textContent();
          if (expected) {
            assert.match(text, expected, name);
            assert.equal(await warning.isVisible(), true, name);
          } else {
            assert.equal(text, '', name);
          }
        }
        await page.context().close();
      });
});

describe('presets', () => {
  test(
      'each provider fills server, port and encryption and says what the password is',
      async () => {
        const page = await signedIn();
        await page.locator('#enable-mail').check();
        const cases = [
          // [option, server, port, encryption, what the password is]
          [
            'Gmail', 'smtp.gmail.com', '587', 'starttls',
            /OAuth sign-in or an app password/
          ],
          [
            'Google Workspace', 'smtp.gmail.com', '587', 'starttls',
            /app password/
          ],
          [
            'Microsoft 365', 'smtp.office365.com', '587', 'starttls',
            /wants OAuth/
          ],
          [
            'Outlook.com', 'smtp-mail.outlook.com', '587', 'starttls',
            /wants OAuth/
          ],
          [
            'Yahoo Mail', 'smtp.mail.yahoo.com', '465', 'implicit',
            /app password/
          ],
          [
            'iCloud Mail', 'smtp.mail.me.com', '587', 'starttls',
            /app-specific password/
          ],
          ['Fastmail', 'smtp.fastmail.com', '465', 'implicit', /app password/],
          [
            'Zoho Mail', 'smtp.zoho.com', '465', 'implicit',
            /app-specific password/
          ],
          ['SendGrid', 'smtp.sendgrid.net', '587', 'starttls', /API key/],
          ['Mailgun', 'smtp.mailgun.org', '587', 'starttls', /SMTP password/],
          [
            'Amazon SES', 'email-smtp.us-east-1.amazonaws.com', '587',
            'starttls', /SMTP credentials/
          ],
          ['Brevo', 'smtp-relay.brevo.com', '587', 'starttls', /SMTP key/],
        ];
        for (const [option, server, port, mode, password] of cases) {
          await page.getByLabel('Mail service').selectOption({label: option});
          assert.equal(
              await page.locator('#server').inputValue(), server, option);
          assert.equal(await page.locator('#port').inputValue(), port, option);
          assert.equal(await checkedEncryption(page), mode, option);
          assert.match(
              await page.locator('#preset-help').textContent(), password,
              option);
          assert.equal(
              await page.locator('#auth-enable').isChecked(), true, option);
        }
        // SendGrid's login is a fixed word; SES's server follows the region.
        await page.getByLabel('Mail service').selectOption({label: 'SendGrid'});
        assert.equal(await page.locator('#auth-user').inputValue(), 'apikey');
        await page.getByLabel('Mail service').selectOption({
          label: 'Amazon SES'
        });
        await page.getByLabel('Region').selectOption('eu-west-1');
        assert.equal(
            await page.locator('#server').inputValue(),
            'email-smtp.eu-west-1.amazonaws.com');
        // Typing another server leaves the preset.
        await page.locator('#server').fill('mail.example.net');
        assert.equal(await page.getByLabel('Mail service').inputValue(), '');
        assert.equal(await page.locator('#region-field').isVisible(), false);
        await page.context().close();

        // A stored provider's server selects its preset again.
        await storeSettings({
          smtp_info: {
            server: 'email-smtp.eu-west-2.amazonaws.com',
            port: 587,
            ssl: true
          }
        });
        const again = await signedIn();
        assert.equal(
            await again.getByLabel('Mail service').inputValue(), 'ses');
        assert.equal(
            await again.getByLabel('Region').inputValue(), 'eu-west-2');
        await again.context().close();
      });
});

describe('advanced settings', () => {
  test(
      'are stored through the Transport API; refused values are marked, nothing sent',
      async () => {
        await storeSettings();
        const page = await signedIn();
        const writes = [];
        page.on('request', (r) => {
          if (r.url().endsWith('/webapi/entry') &&
              JSON.parse(r.postData()).method === 'set') {
            writes.push(JSON.parse(r.postData()));
          }
        });
        await page.locator('#advanced-summary').click();
        const cases = [
          ['#helo-name', 'nas', /full host name/],
          ['#connect-timeout', '0', /1 to 300/],
          ['#limit', '20000', /1 to 10000/],
          ['#retry-first', 'soon', /whole number/],
          // A duration is checked in seconds and told in its units.
          ['#keep', '0', /from 1 minute to 1,825 days/],
        ];
        for (const [field, value, error] of cases) {
          await page.locator(field).fill(value);
          await page.getByRole('button', {name: 'Save'}).click();
          assert.equal(
              await page.locator(field).getAttribute('aria-invalid'), 'true',
              field);
          assert.match(
              await page.locator(`${field}-error`).textContent(), error, field);
          assert.equal(
              await page.locator(field).evaluate(
                  (e) => e === document.activeElement),
              true, field);
          assert.equal(writes.length, 0, field);
          await page.getByRole('button', {name: 'Reset'}).click();
        }
        // What the device refuses all the same is shown at its field.
        await page.locator('#retry-first-unit').selectOption('h');
        await page.locator('#retry-first').fill('2');
        await page.getByRole('button', {name: 'Save'}).click();
        await page.locator('#retry-max-error')
            .filter({hasText: 'refused'})
            .waitFor();

        await page.getByRole('button', {name: 'Reset'}).click();
        await page.locator('#helo-name').fill('nas.example.net');
        await page.locator('#limit').fill('50');
        await page.locator('#keep-unit').selectOption('d');
        await page.locator('#keep').fill('1');
        await page.locator('#allow-plain').check();
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        const stored = (await callApi(host, kTransport, 'get')).data;
        assert.equal(stored.smtp_helo_name, 'nas.example.net');
        assert.equal(stored.notify_limit, 50);
        assert.equal(stored.notify_keep, 86400);
        assert.equal(stored.smtp_allow_plain_login, true);
        const sent = writes.filter((w) => w.api === kTransport).at(-1).params;
        assert.deepEqual(Object.keys(sent).sort(), [
          'notify_keep', 'notify_limit', 'revision', 'smtp_allow_plain_login',
          'smtp_helo_name'
        ]);

        // The change list: every change with its time and zone; a cleared
        // field reads "cleared".
        await page.locator('#helo-name').fill('');
        await page.locator('#mail2').fill('');
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        const list = page.locator('#events-list li');
        await list.filter({hasText: 'Second recipient cleared.'}).waitFor();
        await list.filter({hasText: 'SMTP EHLO name cleared'}).waitFor();
        await list
            .filter({hasText: 'Notification mails limited to 50 per window.'})
            .waitFor();
        await list.filter({hasText: 'Notification history kept for 86400 s.'})
            .waitFor();
        for (const time of await page.locator('#events-list time')
                 .allTextContents()) {
          assert.match(
              time, /^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d\d:\d\d\s[AP]M$/);
        }
        await page.context().close();
      });
});

describe('two tabs', () => {
  test(
      'a save based on settings changed elsewhere is refused; Reload shows them (keyboard)',
      async () => {
        await storeSettings({subject_prefix: '[old]'});
        const stale = await signedIn();
        const fresh = await signedIn();
        await fresh.locator('#server').fill('newer.example.net');
        await fresh.getByRole('button', {name: 'Save'}).click();
        await statusText(fresh, 'Settings saved.');

        // The stale tab, by keyboard alone.
        await stale.locator('#enable-mail').focus();
        await typeInto(stale, 'subject-prefix', '[stale]');
        await stale.keyboard.press('Enter');
        const text = await statusText(stale, 'changed elsewhere');
        assert.match(text, /Reload to see them/);
        let stored = (await callApi(host, kConf, 'get')).data;
        assert.equal(stored.smtp_info.server, 'newer.example.net');
        assert.equal(stored.subject_prefix, '[old]');

        await tabTo(stale, 'reload');
        await stale.keyboard.press('Enter');
        await statusText(stale, 'loaded again');
        assert.equal(
            await stale.locator('#server').inputValue(), 'newer.example.net');
        assert.equal(
            await stale.locator('#subject-prefix').inputValue(), '[old]');
        // Now based on the current settings, the same edit goes through.
        await typeInto(stale, 'subject-prefix', '[fresh]');
        await stale.keyboard.press('Enter');
        await statusText(stale, 'Settings saved.');
        stored = (await callApi(host, kConf, 'get')).data;
        assert.equal(stored.subject_prefix, '[fresh]');
        assert.equal(stored.smtp_info.server, 'newer.example.net');

        // A change through the Transport API alone counts as well.
        await fresh.reload();
        await signInPage(fresh, host).catch(() => {});
        const revision = (await callApi(host, kTransport, 'get')).data.revision;
        assert.equal(
            (await callApi(
                 host, kTransport, 'set', {notify_limit: 7, revision}))
                .success,
            true);
        await stale.locator('#mail2').fill('second@example.org');
        await stale.getByRole('button', {name: 'Save'}).click();
        await statusText(stale, 'changed elsewhere');
        await stale.context().close();
        await fresh.context().close();
      });

  test(
      'Reset discards edits; leaving with unsaved edits asks first',
      async () => {
        await storeSettings({subject_prefix: '[kept]'});
        const page = await signedIn();
        await page.locator('#subject-prefix').fill('[typed]');
        await page.getByRole('radio', {name: 'None'}).check();
        await page.getByRole('button', {name: 'Reset'}).click();
        assert.equal(
            await page.locator('#subject-prefix').inputValue(), '[kept]');
        assert.equal(await checkedEncryption(page), 'starttls');
        await statusText(page, 'changes were discarded');

        const asked = [];
        page.on('dialog', async (dialog) => {
          asked.push(dialog.type());
          await dialog.dismiss();  // stay on the page
        });
        await page.locator('#subject-prefix').fill('[typed]');
        await page.close({runBeforeUnload: true});
        await page.waitForEvent('dialog').catch(() => {});
        assert.deepEqual(asked, ['beforeunload']);
        assert.equal(page.isClosed(), false);
        // Without edits, nothing asks.
        await page.getByRole('button', {name: 'Reset'}).click();
        await page.close({runBeforeUnload: true});
        await page.waitForEvent('close');
        assert.deepEqual(asked, ['beforeunload']);
        await page.context().close();
      });
});

describe('slow or failing host', () => {
  test(
      'what is typed during a slow save stays; a save again after a half-done one goes through',
      async () => {
        await storeSettings({subject_prefix: '[old]', sender_name: 'Box'});
        const page = await signedIn();
        // The host takes its time with the mail settings' store, and with
        // the read of them that follows.
        const slow = {set: null, reread: null};
        const reached = {
          set: new Promise((resolve) => {
            slow.set = resolve;
          }),
          reread: new Promise((resolve) => {
            slow.reread = resolve;
          }),
        };
        let stored = false;
        await page.route('**/webapi/entry', async (route) => {
          const body = JSON.parse(route.request().postData());
          const step = body.api !== kConf ? null :
              body.method === 'set'       ? 'set' :
              stored                      ? 'reread' :
                                            null;
          if (step) {
            slow[step]();
            await new Promise((resolve) => setTimeout(resolve, 1000));
            stored = stored || step === 'set';
          }
          return route.continue();
        });
        await page.locator('#subject-prefix').fill('[new]');
        await page.getByRole('button', {name: 'Save'}).click();
        await reached.set;
        await page.locator('#sender-name').fill('Typed meanwhile');
        await reached.reread;
        await page.locator('#mail2').fill('later@example.org');
        const text = await statusText(page, 'Settings saved.');
        assert.match(text, /kept in the form but not saved yet/);
        assert.equal(
            await page.locator('#sender-name').inputValue(), 'Typed meanwhile');
        assert.equal(
            await page.locator('#mail2').inputValue(), 'later@example.org');
        assert.equal(
            await page.locator('#subject-prefix').inputValue(), '[new]');
        let conf = (await callApi(host, kConf, 'get')).data;
        assert.equal(conf.subject_prefix, '[new]');
        assert.equal(conf.sender_name, 'Box');
        await page.unroute('**/webapi/entry');
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, /^Settings saved\.$/);
        conf = (await callApi(host, kConf, 'get')).data;
        assert.equal(conf.sender_name, 'Typed meanwhile');
        assert.deepEqual(conf.mail, ['ops@example.com', 'later@example.org']);

        // The advanced settings are stored, then the host is gone before the
        // mail settings are: the page says which part was stored, and a save
        // again is no change from elsewhere.
        let cut = true;
        await page.route('**/webapi/entry', (route) => {
          const body = JSON.parse(route.request().postData());
          if (cut && body.api === kConf && body.method === 'set') {
            cut = false;
            return route.abort('connectionrefused');
          }
          return route.continue();
        });
        await page.locator('#advanced-summary').click();
        await page.locator('#limit').fill('31');
        await page.locator('#subject-prefix').fill('[half]');
        await page.getByRole('button', {name: 'Save'}).click();
        assert.match(
            await statusText(page, 'cannot be reached'),
            /The advanced settings were stored, the rest was not\./);
        assert.equal(
            (await callApi(host, kTransport, 'get')).data.notify_limit, 31);
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        assert.equal(
            (await callApi(host, kConf, 'get')).data.subject_prefix, '[half]');
        await callApi(host, kTransport, 'set', {notify_limit: 20});
        await page.context().close();
      });
});

describe('help and errors', () => {
  test(
      'every field has a line of help; errors are announced; the first is scrolled into view on a phone',
      async () => {
        const page = await signedIn({viewport: {width: 390, height: 844}});
        const missing = await page.evaluate(() => {
          const form = document.getElementById('settings-form');
          return [
            ...form.querySelectorAll('input, select, textarea, fieldset.choice')
          ].filter((e) => e.type !== 'radio')
              .filter((e) => {
                const ids =
                    (e.getAttribute('aria-describedby') || '').split(/\s+/);
                return !ids.some((id) => {
                  const help = document.getElementById(id);
                  return help && help.classList.contains('hint') &&
                      help.textContent.trim() !== '' ||
                      id === 'auth-pass-hint';
                });
              })
              .map((e) => e.id);
        });
        assert.deepEqual(missing, []);
        const silent = await page.evaluate(
            () => [...document.querySelectorAll('.field-error')]
                      .filter((e) => e.getAttribute('aria-live') !== 'polite')
                      .map((e) => e.id));
        assert.deepEqual(silent, []);

        await page.locator('#enable-mail').check();
        await page.locator('#server').fill('smtp.example.net');
        await page.locator('#mail1').fill('ops@');
        await page.evaluate(
            () => window.scrollTo(0, document.body.scrollHeight));
        await page.getByRole('button', {name: 'Save'}).click();
        const label = await page.locator('label[for="mail1"]').boundingBox();
        const field = await page.locator('#mail1').boundingBox();
        for (const box of [label, field]) {
          assert.ok(
              box.y >= 0 && box.y + box.height <= 844, JSON.stringify(box));
        }
        assert.match(
            await page.locator('#mail1-error').textContent(),
            /Enter an address/);
        await page.context().close();
      });

  test(
      'a connection that fails is not told as the server\'s words',
      async () => {
        const page = await signedIn();
        const {closedPort} = await import('./support.mjs');
        await page.locator('#enable-mail').check();
        await page.locator('#server').fill('127.0.0.1');
        await page.locator('#port').fill(String(await closedPort()));
        await page.getByRole('radio', {name: 'None'}).check();
        await page.locator('#auth-enable').uncheck();
        await page.locator('#mail1').fill('ops@example.com');
        await page.getByRole('button', {name: 'Send test mail'}).click();
        const text = await statusText(page, 'not sent');
        assert.doesNotMatch(text, /The server said/);
        assert.match(text, /while connecting to the server/);
        await page.context().close();
      });
});

describe('status line', () => {
  test(
      'says what the queue reports: nothing yet, or failing since when and why',
      async () => {
        const page = await signedIn();
        const line = page.locator('#mail-status');
        // The device's own queue holds at most the test mails of the tests
        // before this one.
        await line
            .filter({
              hasText:
                  /^(No notification has been sent yet\.|Test mail sent to |The test mail to )/
            })
            .waitFor();
        // A queue with a failing delivery.
        await page.route('**/webapi/entry', async (route) => {
          const body = JSON.parse(route.request().postData());
          if (body.api !== 'NIVO.Core.Notification.Mail.Queue')
            return route.continue();
          return route.fulfill({
            json: {
              success: true,
              data: {
                items: [
                  {
                    id: 2,
                    subject: 'Volume full',
                    to: ['ops@example.com'],
                    status: 'retrying',
                    attempts: 3,
                    queued_at: 1766498520,
                    next_attempt: 1766499000,
                    last_reply:
                        'login failed: 535 5.7.8 Username and Password not accepted'
                  },
                ]
              }
            }
          });
        });
        await page.getByRole('button', {name: 'Save'}).click();
        await line.filter({hasText: 'not being delivered since'}).waitFor();
        assert.match(
            await line.textContent(), /since .+: login failed: 535 5\.7\.8/);

        // With the queue's own account of its health, the Deliveries banner
        // tells the failure, once.
        await page.unroute('**/webapi/entry');
        await page.route('**/webapi/entry', async (route) => {
          const body = JSON.parse(route.request().postData());
          if (body.api !== 'NIVO.Core.Notification.Mail.Queue') {
            return route.continue();
          }
          return route.fulfill({
            json: {
              success: true,
              data: {
                items: [],
                delivery: {
                  failing_since: 1766498520,
                  last_failure:
                      'connect failed: nothing listens on 127.0.0.1 port 2525',
                }
              }
            }
          });
        });
        await page.getByRole('button', {name: 'Save'}).click();
        await page.locator('#delivery-banner')
            .filter({hasText: 'nothing listens'})
            .waitFor();
        await line.waitFor({state: 'hidden'});
        await page.context().close();
      });
});

describe('keyboard only', () => {
  test('CA upload, then a test mail to the server that CA signed', async () => {
    await callApi(host, kTransport, 'set', {ca_cert: ''});
    await storeSettings(
        {smtp_info: {server: '127.0.0.1', port: smtp.port, ssl: true}});
    const page = await signedIn();
    await page.locator('#enable-mail').focus();
    await tabTo(page, 'send-test');
    await page.keyboard.press('Enter');
    let text = await statusText(page, 'not sent');
    assert.doesNotMatch(text, /The server said/);

    await page.locator('#enable-mail').focus();
    await tabTo(page, 'advanced-summary');
    await page.keyboard.press('Enter');
    await tabTo(page, 'ca-file');
    // The file dialog that Space opens is the browser's, not the page's;
    // waiting for it is racy in headless Chromium on a loaded machine, so
    // the file is given to the input the keyboard reached.
    await page.locator('#ca-file:focus').setInputFiles(smtp.caFile);
    await page.waitForFunction(
        () => document.getElementById('ca-pem').value.includes(
            'BEGIN CERTIFICATE'));
    await tabTo(page, 'ca-store');
    await page.keyboard.press('Enter');
    await statusText(page, 'CA certificate stored.');
    const info = await page.locator('#ca-info').textContent();
    assert.match(info, /CN=page test CA, valid until [A-Z][a-z]{2} \d{1,2}, \d{4}/);
    // The box is empty now: Store again stores nothing and removes nothing.
    await tabTo(page, 'ca-store');
    await page.keyboard.press('Enter');
    await page.locator('#ca-pem-error')
        .filter({hasText: 'Paste a certificate first'})
        .waitFor();
    assert.notEqual(
        (await callApi(host, kTransport, 'get')).data.ca_cert, null);
    assert.equal(await page.locator('#ca-info').textContent(), info);

    const before = smtp.messages.length;
    await page.locator('#enable-mail').focus();
    await tabTo(page, 'send-test');
    await page.keyboard.press('Enter');
    text = await statusText(page, 'Test mail sent');
    const [message] = (await smtp.waitForMessages(before)).slice(before);
    assert.equal(message.tls, true);

    // Removed again, the focus stays at the certificate, where the hidden
    // Remove button was.
    await tabTo(page, 'ca-remove');
    await page.keyboard.press('Enter');
    await statusText(page, 'CA certificate removed.');
    assert.equal(
        await page.evaluate(() => document.activeElement.id), 'ca-pem');
    await page.context().close();
  });

  test('Gmail preset with an app password: send a test, save', async () => {
    assert.equal(
        (await callApi(host, kTransport, 'set', {
          ca_cert: fs.readFileSync(smtp.caFile, 'utf8')
        })).success,
        true);
    await callApi(host, kConf, 'set', {enable_mail: false});
    const page = await signedIn();
    await page.locator('#enable-mail').focus();
    await page.keyboard.press('Space');
    await tabTo(page, 'preset');
    await page.keyboard.type('Gm');
    await page.waitForFunction(
        () => document.getElementById('server').value === 'smtp.gmail.com');
    assert.match(
        await page.locator('#preset-help').textContent(), /app password/);
    assert.equal(await checkedEncryption(page), 'starttls');
    // The suite's server stands in for Gmail's.
    await typeInto(page, 'server', '127.0.0.1');
    await typeInto(page, 'port', String(smtp.port));
    await typeInto(page, 'auth-user', kUser);
    await typeInto(page, 'auth-pass', kAppPassword);
    await typeInto(page, 'mail1', 'ops@example.com');
    await typeInto(page, 'mail2', '');
    const before = smtp.messages.length;
    await tabTo(page, 'send-test');
    await page.keyboard.press('Enter');
    await statusText(page, 'Test mail sent to ops@example.com.');
    const [message] = (await smtp.waitForMessages(before)).slice(before);
    assert.equal(message.tls, true);
    await tabTo(page, 'save');
    await page.keyboard.press('Enter');
    await statusText(page, 'Settings saved.');
    const stored = (await callApi(host, kConf, 'get')).data;
    assert.deepEqual(
        stored.smtp_info, {server: '127.0.0.1', port: smtp.port, ssl: true});
    assert.deepEqual(stored.smtp_auth, {enable: true, user: kUser});
    await page.context().close();
  });

  test('switching off asks first; Escape keeps it on', async () => {
    await storeSettings();
    const page = await signedIn();
    await page.locator('#enable-mail').focus();
    await page.keyboard.press('Space');
    await tabTo(page, 'save');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(
        await page.evaluate(() => document.activeElement.id),
        'switch-off-cancel');
    await page.keyboard.press('Escape');
    await statusText(page, 'Not saved');
    assert.equal((await callApi(host, kConf, 'get')).data.enable_mail, true);

    await tabTo(page, 'save');
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await page.keyboard.press('Tab');
    assert.equal(
        await page.evaluate(() => document.activeElement.id),
        'switch-off-confirm');
    await page.keyboard.press('Enter');
    await statusText(page, 'Settings saved.');
    const stored = (await callApi(host, kConf, 'get')).data;
    assert.equal(stored.enable_mail, false);
    assert.equal(stored.smtp_info.server, '');
    await page.context().close();
  });
});

describe('without the delivery module', () => {
  test(
      'the advanced settings are left out and saving still works', async () => {
        await storeSettings();
        const page = await openPage(browser, host, {errors});
        // A host that serves no Transport API answers 404 for it.
        await page.route('**/webapi/entry', (route) => {
          const body = JSON.parse(route.request().postData());
          if (body.api !== kTransport) return route.continue();
          return route.fulfill({
            status: 404,
            json: {
              success: false,
              error: {code: 404, data: {reason: 'unknown API'}}
            },
          });
        });
        await signInPage(page, host);
        assert.equal(await page.locator('#advanced').isVisible(), false);
        assert.equal(await checkedEncryption(page), 'starttls');
        await page.locator('#subject-prefix').fill('[no queue]');
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        assert.equal(
            (await callApi(host, kConf, 'get')).data.subject_prefix,
            '[no queue]');
        await page.context().close();
      });
});

describe('oauth in the same tab', () => {
  test(
      'a sign-in made on this page does not count as a change elsewhere',
      async () => {
        // Should anything revoke, it fails at once on a closed local port.
        const {closedPort} = await import('./support.mjs');
        fs.appendFileSync(
            path.join(host.root, 'usr/nivo/etc/nivosmtp.conf'),
            `oauth_revoke_url="https://127.0.0.1:${
                await closedPort()}/revoke"\n`);
        await storeSettings();
        const page = await signedIn();
        // What the OAuth section's sign-in stores, then tells the page.
        await storeSettings({
          smtp_auth:
              {enable: true, user: 'ops@gmail.example', pass: 'access-1'},
          enable_oauth: true,
          smtp_oauth: {refresh_token: 'refresh-1', expires_in: '3599'},
        });
        await page.evaluate(
            () =>
                document.dispatchEvent(new CustomEvent('nivo:oauth-changed')));
        await page.locator('#oauth-state')
            .filter({hasText: 'Signed in with OAuth'})
            .waitFor();
        // The change list shows it as well.
        await page.locator('#events-list li')
            .filter({hasText: 'SMTP login name set to "ops@gmail.example".'})
            .waitFor();
        await page.locator('#subject-prefix').fill('[after sign-in]');
        await page.getByRole('button', {name: 'Save'}).click();
        await statusText(page, 'Settings saved.');
        const stored = (await callApi(host, kConf, 'get')).data;
        assert.equal(stored.enable_oauth, true);
        assert.equal(stored.subject_prefix, '[after sign-in]');
        await page.context().close();
      });
});

describe('hygiene', () => {
  test('no script or CSP error, no secret in the host log', () => {
    assert.deepEqual(errors, []);
    for (const secret of [kAppPassword, 'access-1', 'refresh-1']) {
      assert.equal(
          host.log().includes(secret), false, 'a secret reached the log');
    }
  });
});
