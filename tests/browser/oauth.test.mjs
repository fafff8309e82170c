// The page's OAuth sign-in in headless Chromium, against the real host and
// the local OAuth provider (tests/e2e/support/oauth_provider.py) with its
// consent and device-code pages: the Google code flow with the paste-back
// step and with the redirect back to this page, and the Microsoft device
// flow, then switching off.
//
// Run: `ctest -R browser.oauth` in a build folder, or here after `npm ci`:
//   NIVO_BUILD_DIR=../../build/default node --test oauth.test.mjs

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {after, before, test} from 'node:test';

import {callApi, closedPort, launchBrowser, sourceDir, startHost, writeSettingsFile} from './support.mjs';

const kConf = 'NIVO.Core.Notification.Mail.Conf';
const kOAuth = 'NIVO.Core.Notification.Mail.OAuth';
const kUiBound = 15000;
// No test takes more than seconds; one that hangs fails with its name.
const kTestBound = {timeout: 120000};

// Where a test is, on stderr (shown when the test fails): this suite has
// hung under heavy load, and the last step names where.
function step(what) {
  console.error(`${new Date().toISOString()} oauth test: ${what}`);
}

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
  const [line] = await Promise.race([
    once(lines, 'line'),
    once(providerChild, 'exit').then(([code]) => {
      throw new Error(`oauth_provider_server.py exited (${code})`);
    }),
  ]);
  return JSON.parse(line);
}

// A host whose OAuth endpoints are the local provider's; the code grant's
// loopback redirect goes to a port where nothing listens, as on a device
// that is not reachable at a registered address.
async function startDevice() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'nivo-page-oauth-'));
  const redirect = `http://127.0.0.1:${await closedPort()}/`;
  writeSettingsFile(root, 'usr/nivo/etc/nivosmtp.conf', {
    oauth_google_authorize_url: provider.authorize_url,
    oauth_google_token_url: provider.url + '/google/token',
    oauth_microsoft_device_url: provider.device_url,
    oauth_microsoft_token_url: provider.token_url,
    oauth_revoke_url: provider.revoke_url,
    oauth_ca_file: provider.ca_file,
    oauth_redirect_uri: redirect,
  });
  const host = await startHost({root});
  hosts.push(host);
  const seeded = await callApi(host, kConf, 'set', {
    enable_mail: true,
    smtp_info: {server: 'smtp.gmail.example', port: 587, ssl: true},
    mail: ['ops@example.com'],
    send_welcome_mail: false,
  });
  assert.equal(seeded.success, true, JSON.stringify(seeded));
  return {host, redirect};
}

async function openSignedIn(host) {
  // The provider's certificate is signed by the suite's own test CA.
  const context = await browser.newContext({ignoreHTTPSErrors: true});
  const page = await context.newPage();
  page.setDefaultTimeout(kUiBound);
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.goto(host.url);
  await page.getByLabel('Admin token').fill(host.token);
  await page.getByRole('button', {name: 'Sign in', exact: true}).click();
  await page.locator('#oauth-status').filter({hasText: 'off'}).waitFor();
  return page;
}

async function fillClient(page, providerName) {
  await page.getByLabel('Provider').selectOption(providerName);
  await page.getByLabel('Client id').fill(provider.client_id);
  await page.getByLabel('Client secret').fill(provider.client_secret);
}

async function signedInAs(page, providerLabel) {
  await page.locator('#oauth-status')
      .filter(
          {hasText: `Signed in with ${providerLabel} as ${provider.account}`})
      .waitFor();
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

test('Google: allow on the provider page, paste the address back', kTestBound, async () => {
  const {host, redirect} = await startDevice();
  const page = await openSignedIn(host);
  await fillClient(page, 'google');
  await page.getByLabel('This page\'s address is registered').uncheck();
  const popupOpened = page.context().waitForEvent('page');
  await page.getByRole('button', {name: 'Sign in with Google'}).click();
  const popup = await popupOpened;
  // Nothing answers at the loopback address: the browser shows an error
  // page, and the address bar holds the address with the code.
  const redirected =
      popup.waitForRequest((request) => request.url().startsWith(redirect));
  await popup.getByRole('button', {name: 'Allow'}).click();
  const endedOn = (await redirected).url();
  await popup.close();

  // The step is keyboard-ready: the focus waits in the address field, and
  // Enter finishes.
  await page.getByLabel('Then paste the whole address').waitFor();
  assert.match(
      await page.locator('#oauth-redirect-start').textContent(),
      /^http:\/\/127\.0\.0\.1:/);
  await page.bringToFront();
  assert.equal(
      await page.evaluate(() => document.activeElement.id), 'oauth-pasted');
  await page.keyboard.insertText(endedOn);
  await page.keyboard.press('Enter');
  await signedInAs(page, 'Google');
  const stored = (await callApi(host, kConf, 'get')).data;
  assert.equal(stored.enable_oauth, true);
  assert.equal(stored.smtp_auth.user, provider.account);
  // The focus moves to what comes next: signing in again or switching off.
  assert.equal(
      await page.evaluate(() => document.activeElement.id), 'oauth-again');
  // The settings form takes the sign-in over: a save keeps it.
  await page.locator('#subject-prefix').fill('[signed in]');
  await page.getByRole('button', {name: 'Save'}).click();
  await page.locator('#form-status')
      .filter({hasText: 'Settings saved.'})
      .waitFor();
  assert.equal((await callApi(host, kConf, 'get')).data.enable_oauth, true);

  await page.getByRole('button', {name: 'Switch off', exact: true}).click();
  await page.locator('#oauth-status')
      .filter({hasText: 'the provider took the token back'})
      .waitFor();
  assert.equal((await callApi(host, kConf, 'get')).data.enable_oauth, false);
  await page.context().close();
});

test('Google: the provider sends the browser back to this page', kTestBound, async () => {
  const {host} = await startDevice();
  const page = await openSignedIn(host);
  await fillClient(page, 'google');
  await page.getByLabel('This page\'s address is registered').check();
  const popupOpened = page.context().waitForEvent('page');
  await page.getByRole('button', {name: 'Sign in with Google'}).click();
  const popup = await popupOpened;
  popup.on('pageerror', (error) => pageErrors.push(String(error)));
  await popup.getByRole('button', {name: 'Allow'}).click();
  // The page opened by the redirect finishes the sign-in itself and drops
  // the code from its address; the first page sees the result.
  await signedInAs(popup, 'Google');
  assert.equal(new URL(popup.url()).search, '');
  await signedInAs(page, 'Google');
  assert.equal(await page.locator('#oauth-paste').isVisible(), false);
  await page.context().close();
});

test(
    'an ended session, a refused start and a failed sign-in: nothing typed is lost, the focus stays on the path',
    kTestBound, async () => {
      const {host, redirect} = await startDevice();
      const page = await openSignedIn(host);
      // A session that ended asks for the sign-in again; what was typed
      // stays.
      await fillClient(page, 'google');
      await page.context().clearCookies();
      await page.getByRole('button', {name: 'Sign in with Google'}).click();
      await page.locator('#login-error')
          .filter({hasText: 'Your session has ended'})
          .waitFor();
      await page.getByLabel('Admin token').fill(host.token);
      await page.getByRole('button', {name: 'Sign in', exact: true}).click();
      await page.locator('#oauth-status').filter({hasText: 'off'}).waitFor();
      assert.equal(
          await page.getByLabel('Client id').inputValue(), provider.client_id);
      assert.equal(await page.locator('#oauth-form-error').textContent(), '');
      // A custom provider without a scope is refused before anything starts.
      await fillClient(page, 'custom');
      await page.getByRole('button', {name: 'Sign in', exact: true}).click();
      await page.locator('#oauth-form-error')
          .filter({hasText: 'scope'})
          .waitFor();
      assert.equal(
          await page.getByLabel('Client secret').inputValue(),
          provider.client_secret);

      await page.getByLabel('Provider').selectOption('google');
      await page.getByLabel('This page\'s address is registered').uncheck();
      const popupOpened = page.context().waitForEvent('page');
      await page.getByRole('button', {name: 'Sign in with Google'}).click();
      await (await popupOpened).close();
      assert.equal(await page.getByLabel('Client secret').inputValue(), '');
      await page.getByLabel('Then paste the whole address').waitFor();
      await page.bringToFront();
      // Another address: said at the field, which keeps the focus.
      await page.keyboard.insertText('http://127.0.0.1/?state=s&code=c-1');
      await page.keyboard.press('Enter');
      await page.locator('#oauth-pending-error')
          .filter({hasText: 'not the address'})
          .waitFor();
      assert.equal(
          await page.evaluate(() => document.activeElement.id), 'oauth-pasted');
      // The right address of another sign-in ends this one.
      await page.keyboard.press('Control+A');
      await page.keyboard.insertText(`${redirect}?state=not-this-one&code=c-1`);
      await page.keyboard.press('Enter');
      await page.locator('#oauth-status')
          .filter({hasText: 'The sign-in failed: The address belongs'})
          .waitFor();
      // Told once, and the keyboard is where the sign-in starts again.
      assert.equal(
          await page.locator('#oauth-pending-error').isVisible(), false);
      assert.equal(
          await page.evaluate(() => document.activeElement.id), 'oauth-start');
      await page.context().close();
    });

// Tells the provider to refuse every token it issued (revoked, expired or
// the password changed, as far as the device can tell).
function revokeAll() {
  return new Promise((resolve, reject) => {
    const request = https.request(
        provider.url + '/test/revoke-all',
        {method: 'POST', ca: fs.readFileSync(provider.ca_file)}, (answer) => {
          answer.resume();
          answer.on('end', resolve);
        });
    request.on('error', reject);
    request.end();
  });
}

async function signInWithRedirectBack(page) {
  const popupOpened = page.context().waitForEvent('page');
  await page.getByRole('button', {name: 'Sign in with Google'}).click();
  const popup = await popupOpened;
  await popup.getByRole('button', {name: 'Allow'}).click();
  await signedInAs(popup, 'Google');
  await popup.close();
  await signedInAs(page, 'Google');
}

test('a revoked sign-in shows the banner until the next sign-in', kTestBound, async () => {
  const {host} = await startDevice();
  const page = await openSignedIn(host);
  await fillClient(page, 'google');
  await page.getByLabel('This page\'s address is registered').check();
  await signInWithRedirectBack(page);

  await revokeAll();
  const sent = await callApi(host, 'NIVO.Core.Notification.Mail', 'send_test', {
    smtp_info: {server: '127.0.0.1', port: await closedPort(), ssl: true},
    mail: ['ops@example.com'],
  });
  assert.equal(sent.success, false);
  await page.reload();
  const banner = page.getByRole('alert').filter({hasText: 'Sign in again'});
  await banner.waitFor();
  assert.match(await banner.textContent(), /no longer valid/);

  // Signing in again needs no retyping: the client id is kept, the secret
  // stays on the device.
  await page.getByRole('button', {name: 'Sign in again'}).click();
  assert.equal(
      await page.getByLabel('Client id').inputValue(), provider.client_id);
  await page.getByLabel('This page\'s address is registered').check();
  await signInWithRedirectBack(page);
  assert.equal(await page.locator('#oauth-banner').isVisible(), false);
  await page.context().close();
});

test('Microsoft: the device code is entered on the provider page', kTestBound, async () => {
  const {host} = await startDevice();
  const page = await openSignedIn(host);
  await fillClient(page, 'microsoft');
  assert.equal(await page.getByLabel('Tenant').isVisible(), true);
  await page.getByRole('button', {name: 'Sign in with Microsoft'}).click();
  const code = page.locator('#oauth-user-code');
  await code.filter({hasText: /\d{4}-\d{4}/}).waitFor();
  await page.locator('#oauth-status')
      .filter({hasText: 'Waiting for you to enter the code'})
      .waitFor();
  const link = page.locator('#oauth-verification');
  assert.equal(await link.getAttribute('href'), provider.url + '/device');

  const other = await page.context().newPage();
  await other.goto(await link.getAttribute('href'));
  await other.getByLabel('Code').fill(await code.textContent());
  await other.getByRole('button', {name: 'Allow'}).click();
  await other.getByText('You may close this window').waitFor();
  await other.close();

  await signedInAs(page, 'Microsoft');
  await page.getByRole('button', {name: 'Switch off', exact: true}).click();
  await page.locator('#oauth-status')
      .filter({hasText: 'account.live.com'})
      .waitFor();
  const status = (await callApi(host, kOAuth, 'status')).data;
  assert.equal(status.state, 'off');
  await page.context().close();
});

test(
    'Microsoft: a code denied on the provider page says so, and the focus goes on',
    kTestBound, async () => {
      step('start the device');
      const {host} = await startDevice();
      step('sign in on the page');
      const page = await openSignedIn(host);
      await fillClient(page, 'microsoft');
      step('start the Microsoft sign-in');
      await page.getByRole('button', {name: 'Sign in with Microsoft'}).click();
      const code = page.locator('#oauth-user-code');
      await code.filter({hasText: /\d{4}-\d{4}/}).waitFor();
      assert.equal(
          await page.evaluate(() => document.activeElement.id),
          'oauth-user-code');
      step('open the provider page');
      const other = await page.context().newPage();
      await other.goto(
          await page.locator('#oauth-verification').getAttribute('href'));
      await other.getByLabel('Code').fill(await code.textContent());
      step('deny the code');
      await other.getByRole('button', {name: 'Deny'}).click();
      step('close the provider page');
      await other.close();
      step('wait for the failure on the page');
      await page.locator('#oauth-status')
          .filter({hasText: 'The sign-in failed'})
          .waitFor();
      assert.equal(await code.isVisible(), false);
      assert.equal(
          await page.evaluate(() => document.activeElement.id), 'oauth-start');
      step('close the context');
      await page.context().close();
      step('done');
    });

test('no script error, and no token or secret in the host logs', kTestBound, () => {
  assert.deepEqual(pageErrors, []);
  for (const host of hosts) {
    assert.equal(host.log().includes(provider.client_secret), false);
    assert.doesNotMatch(host.log(), /\b(at|rt|ac|dc)-[A-Za-z0-9_-]{20,}/);
  }
});
