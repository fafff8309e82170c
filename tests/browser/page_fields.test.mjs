// Fields of the settings page and what sits at them, against the real host
// and SMTP server: a certificate's fault clears the status line of an
// earlier request, the OAuth presets lead to the OAuth card, every field
// has its help, the queue's durations are typed with a unit, by keyboard
// too, while the device still gets seconds, and moments are the device's
// time zone's, typed ones too.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {callApi, launchBrowser, openPage, signInPage, startHost, startSmtp, statusText, storeMailSettings} from './support.mjs';

const kTransport = 'NIVO.Core.Notification.Mail.Transport';
const kRules = 'NIVO.Core.Notification.Rules';

let host;
let smtp;
let browser;

before(async () => {
  host = await startHost();
  smtp = await startSmtp({user: 'nas', password: 'pw'});
  browser = await launchBrowser();
  await storeMailSettings(host, {port: smtp.port, user: 'nas', pass: 'pw'});
});

after(async () => {
  await browser?.close();
  await smtp?.stop();
  await host?.stop();
});

async function signedIn() {
  const page = await openPage(browser, host);
  await signInPage(page, host);
  return page;
}

test('a private key pasted as CA is told at the field, not under a test mail sent', async () => {
  const page = await signedIn();
  await page.getByRole('button', {name: 'Send test mail'}).click();
  await statusText(page, 'Test mail sent to ops@example.com.');
  await page.locator('#advanced-summary').click();
  await page.locator('#ca-pem').fill(
      '-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg\n-----END PRIVATE KEY-----\n');
  await page.getByRole('button', {name: 'Store certificate'}).click();
  await page.locator('#ca-pem-error').filter({hasText: 'private key'}).waitFor();
  assert.equal(await page.locator('#form-status').textContent(), '');
  assert.equal(await page.locator('#ca-pem').getAttribute('aria-invalid'), 'true');
  await page.context().close();
});

test('the Gmail and Microsoft presets lead to the OAuth card with their provider', async () => {
  const page = await signedIn();
  const link = page.getByRole('button', {name: 'Set up OAuth sign-in'});
  const cases = [
    ['Gmail', 'google'],
    ['Google Workspace', 'google'],
    ['Microsoft 365', 'microsoft'],
    ['Outlook.com', 'microsoft'],
    ['Yahoo Mail', null],
    ['Other server', null],
  ];
  for (const [preset, provider] of cases) {
    await page.getByLabel('Mail service').selectOption({label: preset});
    if (provider === null) {
      assert.equal(await link.isHidden(), true, preset);
      continue;
    }
    await link.click();
    assert.equal(
        await page.evaluate(() => document.activeElement.id), 'oauth-provider',
        preset);
    assert.equal(await page.locator('#oauth-provider').inputValue(), provider, preset);
    assert.equal(await page.locator('#oauth-title').isVisible(), true, preset);
    const inView = await page.locator('#oauth').evaluate(
        (e) => e.getBoundingClientRect().top < window.innerHeight);
    assert.ok(inView, preset);
  }
  await page.context().close();
});

test('every field of the OAuth card, groups, rules, preview and mute has help', async () => {
  const page = await signedIn();
  await page.locator('#notify-rules').waitFor();
  const missing = await page.evaluate(() => {
    const forms = ['oauth-form', 'group-form', 'rule-form', 'preview-form', 'mute-form'];
    return forms.flatMap((form) => [
      ...document.getElementById(form).querySelectorAll(
          'input[id], select[id], textarea[id]'),
    ]).filter((e) => e.type !== 'radio' && !e.closest('.choices, #rule-days'))
        .filter((e) => !(e.getAttribute('aria-describedby') || '')
                            .split(/\s+/)
                            .some((id) => {
                              const help = document.getElementById(id);
                              return help && help.classList.contains('hint') &&
                                  help.textContent.trim() !== '';
                            }))
        .map((e) => e.id);
  });
  // The OAuth card names the client id, client secret and account too.
  assert.deepEqual(missing, []);
  await page.context().close();
});

test('durations show in their unit and are typed with it, by keyboard; the device gets seconds', async () => {
  let revision = (await callApi(host, kTransport, 'get')).data.revision;
  await callApi(host, kTransport, 'set', {
    notify_retry_first: 60,
    notify_keep: 2592000,
    notify_limit_window: 5400,
    revision,
  });
  const page = await signedIn();
  await page.locator('#advanced-summary').click();
  const shown = async (id) => [
    await page.locator(`#${id}`).inputValue(),
    await page.locator(`#${id}-unit`).inputValue(),
  ];
  assert.deepEqual(await shown('retry-first'), ['1', 'min']);
  assert.deepEqual(await shown('keep'), ['30', 'd']);
  assert.deepEqual(await shown('limit-window'), ['90', 'min']);
  assert.equal(
      await page.getByRole('combobox', {name: 'Unit of History kept for'})
          .inputValue(),
      'd');

  // 90 seconds: the number, then Tab to its unit and one step up from
  // minutes.
  await page.locator('#retry-first').focus();
  await page.keyboard.press('ControlOrMeta+a');
  await page.keyboard.type('90');
  await page.keyboard.press('Tab');
  assert.equal(
      await page.evaluate(() => document.activeElement.id), 'retry-first-unit');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.locator('#retry-first-unit').inputValue(), 's');
  // 2 hours of 7 days' history is refused at the field, in units.
  await page.locator('#keep-unit').selectOption('h');
  await page.locator('#keep').fill('0');
  await page.getByRole('button', {name: 'Save'}).click();
  await page.locator('#keep-error').filter({hasText: 'from 1 minute'}).waitFor();
  await page.locator('#keep').fill('2');
  await page.getByRole('button', {name: 'Save'}).click();
  await statusText(page, 'Settings saved.');
  const stored = (await callApi(host, kTransport, 'get')).data;
  assert.equal(stored.notify_retry_first, 90);
  assert.equal(stored.notify_keep, 7200);
  assert.equal(stored.notify_limit_window, 5400);
  assert.deepEqual(await shown('retry-first'), ['90', 's']);
  assert.deepEqual(await shown('keep'), ['2', 'h']);

  // A rule's digest of an hour shows as 1 hour in its dialog.
  const {rules, revision: rulesRevision} = (await callApi(host, kRules, 'list')).data;
  const rule = rules.find((r) => r.name === 'default');
  const set = await callApi(host, kRules, 'set', {
    rule: {...rule, digest_every: 3600},
    revision: rulesRevision,
  });
  assert.equal(set.success, true, JSON.stringify(set));
  await page.reload();
  await page.locator('#notify-rules').waitFor();
  await page.getByRole('button', {name: 'Edit rule default'}).click();
  assert.deepEqual(await shown('rule-digest-every'), ['1', 'h']);
  await page.context().close();
  revision = (await callApi(host, kTransport, 'get')).data.revision;
  await callApi(host, kTransport, 'set', {notify_keep: 2592000, revision});
});

test('the idle SMTP connection\'s time is typed with its unit by keyboard; the device gets seconds', async () => {
  const page = await signedIn();
  await page.locator('#advanced-summary').click();
  // Never stored: the queue's 5 seconds.
  assert.equal(await page.locator('#smtp-idle').inputValue(), '5');
  assert.equal(await page.locator('#smtp-idle-unit').inputValue(), 's');
  assert.match(
      await page.locator('#smtp-idle-help').textContent(), /default 5 seconds/);

  // 2 hours is past the hour the queue allows: refused at the field.
  await page.locator('#smtp-idle').focus();
  await page.keyboard.press('ControlOrMeta+a');
  await page.keyboard.type('2');
  await page.keyboard.press('Tab');
  assert.equal(
      await page.evaluate(() => document.activeElement.id), 'smtp-idle-unit');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.locator('#smtp-idle-unit').inputValue(), 'h');
  await page.getByRole('button', {name: 'Save'}).click();
  await page.locator('#smtp-idle-error')
      .filter({hasText: 'from 1 second to 1 hour'})
      .waitFor();
  assert.equal(
      (await callApi(host, kTransport, 'get')).data.notify_smtp_idle, 5);

  // 2 minutes goes to the device as 120 seconds and shows as typed. The
  // refusal gave its field the focus.
  assert.equal(await page.evaluate(() => document.activeElement.id), 'smtp-idle');
  await page.keyboard.press('Tab');
  await page.keyboard.press('ArrowUp');
  assert.equal(await page.locator('#smtp-idle-unit').inputValue(), 'min');
  await page.getByRole('button', {name: 'Save'}).click();
  await statusText(page, 'Settings saved.');
  assert.equal(
      (await callApi(host, kTransport, 'get')).data.notify_smtp_idle, 120);
  await page.reload();
  await page.locator('#advanced-summary').click();
  assert.equal(await page.locator('#smtp-idle').inputValue(), '2');
  assert.equal(await page.locator('#smtp-idle-unit').inputValue(), 'min');
  await page.context().close();
  const revision = (await callApi(host, kTransport, 'get')).data.revision;
  await callApi(host, kTransport, 'set', {notify_smtp_idle: 5, revision});
});

test('moments are in the device\'s zone, named once; a mute\'s end is typed in it', async () => {
  // The device in Tokyo, the browser in New York.
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'nivo-zone-'));
  fs.mkdirSync(path.join(root, 'etc'));
  fs.writeFileSync(path.join(root, 'etc/timezone'), 'Asia/Tokyo\n');
  const tokyo = await startHost({root});
  try {
    await storeMailSettings(tokyo, {port: smtp.port, user: 'nas', pass: 'pw'});
    const context = await browser.newContext(
        {timezoneId: 'America/New_York', viewport: {width: 1280, height: 800}});
    const page = await context.newPage();
    await page.goto(tokyo.url);
    await signInPage(page, tokyo);
    await page.locator('#zone-note').filter({hasText: 'Asia/Tokyo'}).waitFor();
    assert.equal(
        await page.locator('text=Asia/Tokyo').count(), 1, 'the zone named once');

    await page.locator('#mute').waitFor();
    await page.getByLabel('Silence everything but critical').selectOption('until');
    // Tomorrow 10:00 on Tokyo's wall clock (a mute ends within a year).
    const day = new Date(Date.now() + 86400000 + 9 * 3600000);
    const ymd = day.toISOString().slice(0, 10);
    await page.getByLabel('Until', {exact: true}).fill(`${ymd}T10:00`);
    await page.getByRole('button', {name: 'Silence', exact: true}).click();
    await page.locator('#mute-banner').waitFor();
    const {mute} = (await callApi(tokyo, kRules, 'list')).data;
    // 10:00 in Tokyo (UTC+9), not in New York.
    assert.equal(mute.until, Date.parse(`${ymd}T01:00:00Z`) / 1000);
    assert.match(
        await page.locator('#mute-banner-text').textContent(),
        /until \w{3} \d{1,2}, \d{4}, 10:00:00\sAM:/);
    await context.close();
  } finally {
    await tokyo.stop();
    fs.rmSync(root, {recursive: true, force: true});
  }
});
