// The page's choice of how mail goes out, in headless Chromium against the
// real host and the local OAuth provider: the OAuth card's transport
// (SMTP, or the provider's mail API) reaches the sign-in, and the backup
// relay's two fields under Advanced settings are checked and stored.
//
// Run: `ctest -R browser.mail_transport` in a build folder.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {after, before, test} from 'node:test';

import {callApi, kUiBound, launchBrowser, openPage, signInPage, sourceDir, startHost, statusText, writeSettingsFile} from './support.mjs';

const kConf = 'NIVO.Core.Notification.Mail.Conf';
const kTransport = 'NIVO.Core.Notification.Mail.Transport';
const kTestBound = {timeout: 120000};

let provider;
let providerChild;
let browser;
const pageErrors = [];
const hosts = [];

async function startProvider() {
  providerChild = spawn(
      '/usr/bin/python3',
      [path.join(sourceDir, 'tests/browser/oauth_provider_server.py')],
      {stdio: ['pipe', 'pipe', 'inherit']});
  const lines = readline.createInterface({input: providerChild.stdout});
  const [line] = await once(lines, 'line');
  return JSON.parse(line);
}

async function startDevice() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'nivo-page-mailway-'));
  writeSettingsFile(root, 'usr/nivo/etc/nivosmtp.conf', {
    oauth_microsoft_device_url: provider.device_url,
    oauth_microsoft_token_url: provider.token_url,
    oauth_ca_file: provider.ca_file,
  });
  const host = await startHost({root});
  hosts.push(host);
  const seeded = await callApi(host, kConf, 'set', {
    enable_mail: true,
    smtp_info: {server: 'smtp.example.net', port: 587, ssl: true},
    mail: ['ops@example.com'],
    send_welcome_mail: false,
  });
  assert.equal(seeded.success, true, JSON.stringify(seeded));
  return host;
}

async function open(host) {
  const page = await openPage(browser, host, {errors: pageErrors});
  await signInPage(page, host);
  return page;
}

before(async () => {
  provider = await startProvider();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const host of hosts) {
    await host.stop();
    fs.rmSync(host.root, {recursive: true, force: true});
  }
  providerChild?.stdin.end();
  if (providerChild) await once(providerChild, 'exit');
});

test('the OAuth card offers the provider\'s mail API and the sign-in uses it', kTestBound, async () => {
  const host = await startDevice();
  const page = await open(host);
  const choice = page.getByLabel('Mail goes out by');
  await page.getByLabel('Provider').selectOption('custom');
  assert.equal(await choice.isVisible(), false);
  await page.getByLabel('Provider').selectOption('google');
  assert.match(
      await page.locator('#oauth-transport-api').textContent(), /Gmail API/);
  await page.getByLabel('Provider').selectOption('microsoft');
  assert.match(
      await page.locator('#oauth-transport-api').textContent(),
      /Microsoft Graph/);
  await choice.selectOption('api');
  await page.getByLabel('Client id').fill(provider.client_id);
  await page.getByLabel('Client secret').fill(provider.client_secret);
  await page.getByRole('button', {name: 'Sign in with Microsoft'}).click();
  const code = page.locator('#oauth-user-code');
  await code.filter({hasText: /\d{4}-\d{4}/}).waitFor();
  // The provider's certificate is signed by the suite's own test CA.
  const providerContext = await browser.newContext({ignoreHTTPSErrors: true});
  const other = await providerContext.newPage();
  await other.goto(
      await page.locator('#oauth-verification').getAttribute('href'));
  await other.getByLabel('Code').fill(await code.textContent());
  await other.getByRole('button', {name: 'Allow'}).click();
  await other.getByText('You may close this window').waitFor();
  await providerContext.close();
  await page.locator('#oauth-status')
      .filter({hasText: 'Mail goes out through Microsoft Graph.'})
      .waitFor({timeout: kUiBound});
  const stored = (await callApi(host, kTransport, 'get')).data;
  assert.equal(stored.mail_transport, 'graph');
  await page.context().close();
});

test('the backup relay is checked at its fields and stored', kTestBound, async () => {
  const host = await startDevice();
  const page = await open(host);
  const writes = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/webapi/entry') &&
        JSON.parse(r.postData()).method === 'set') {
      writes.push(JSON.parse(r.postData()));
    }
  });
  await page.locator('#advanced-summary').click();
  assert.equal(await page.locator('#backup-port').inputValue(), '587');
  for (const [field, value, error] of [
         ['#backup-server', 'relay two', /host name or IP address/],
         ['#backup-port', '70000', /1 to 65535/],
       ]) {
    await page.locator(field).fill(value);
    await page.getByRole('button', {name: 'Save'}).click();
    assert.equal(
        await page.locator(field).getAttribute('aria-invalid'), 'true', field);
    assert.match(
        await page.locator(`${field}-error`).textContent(), error, field);
    assert.equal(writes.length, 0, field);
    await page.getByRole('button', {name: 'Reset'}).click();
  }
  await page.getByLabel('Backup SMTP relay').fill('relay2.example.net');
  await page.getByLabel('Backup relay port').fill('2525');
  await page.getByRole('button', {name: 'Save'}).click();
  await statusText(page, 'Settings saved.');
  const stored = (await callApi(host, kTransport, 'get')).data;
  assert.equal(stored.smtp_backup_server, 'relay2.example.net');
  assert.equal(stored.smtp_backup_port, 2525);
  await page.context().close();
});

test('no script error on the page', kTestBound, () => {
  assert.deepEqual(pageErrors, []);
});
