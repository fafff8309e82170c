// The chooser of the device's mail language in the advanced settings, in
// headless Chromium against the real host: it shows the stored language,
// and a change stores notify_language alone through the Transport API.

import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import {callApi, launchBrowser, openPage, signInPage, startHost, statusText} from './support.mjs';

const kTransport = 'NIVO.Core.Notification.Mail.Transport';

let host;
let browser;
const errors = [];

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

test('shows the stored language and stores a new one alone', async () => {
  const stored = await callApi(host, kTransport, 'set', {notify_language: 'ja'});
  assert.equal(stored.success, true, JSON.stringify(stored));
  const page = await openPage(browser, host, {errors});
  await signInPage(page, host);
  const writes = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/webapi/entry') &&
        JSON.parse(r.postData()).method === 'set') {
      writes.push(JSON.parse(r.postData()));
    }
  });
  await page.locator('#advanced-summary').click();
  const chooser = page.getByLabel('Language of the device\'s mails');
  assert.equal(await chooser.inputValue(), 'ja');
  await chooser.selectOption('de');
  await page.getByRole('button', {name: 'Save'}).click();
  await statusText(page, 'Settings saved.');
  assert.equal((await callApi(host, kTransport, 'get')).data.notify_language,
               'de');
  const sent = writes.filter((w) => w.api === kTransport).at(-1).params;
  assert.deepEqual(Object.keys(sent).sort(), ['notify_language', 'revision']);
  // Reset shows what is stored, not the choice before it.
  await chooser.selectOption('fr');
  await page.getByRole('button', {name: 'Reset'}).click();
  assert.equal(await chooser.inputValue(), 'de');
  assert.deepEqual(errors, []);
});
