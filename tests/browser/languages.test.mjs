// The page in each of its languages, against the real host: the language
// the browser asks for is the page's, no key shows raw and no control
// overflows at a phone's and a desktop's width, axe finds nothing, and the
// header's language selector (by keyboard too) switches the page while
// what was typed stays, except a password.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {axeViolations, callApi, launchBrowser, sourceDir, startHost} from './support.mjs';

const kConf = 'NIVO.Core.Notification.Mail.Conf';
const kTags = ['en', 'de', 'fr', 'ja', 'zh-CN'];
const kWidths = [375, 1366];
const english =
    JSON.parse(fs.readFileSync(path.join(sourceDir, 'web/locales/en.json')));
const kKeys = Object.keys(english);

let host;
let browser;

before(async () => {
  host = await startHost();
  browser = await launchBrowser();
  const answer = await callApi(host, kConf, 'set', {
    enable_mail: true,
    smtp_info: {server: 'smtp.example.net', port: 587, ssl: true},
    mail: ['ops@example.com'],
    send_welcome_mail: false,
    subject_prefix: '[NAS01]',
    sender_name: 'Storage',
    sender_mail: 'nas@example.net',
    smtp_auth: {enable: true, user: 'nas@example.net', pass: 'stored-secret'},
  });
  assert.equal(answer.success, true, JSON.stringify(answer));
});

after(async () => {
  await browser?.close();
  await host?.stop();
});

// A page whose browser asks for `locale`, open at the host.
async function open(locale, width, {bypassCSP = false} = {}) {
  const context = await browser.newContext(
      {locale, viewport: {width, height: 900}, bypassCSP});
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(host.url);
  return {page, errors};
}

// Signs in without reading a label, so in any language.
async function signIn(page) {
  await page.locator('#login-secret').fill(host.token);
  await page.locator('#login-submit').click();
  await page.waitForFunction(
      () => document.getElementById('port').value !== '');
}

// What a reader sees on the page: its visible text and the texts of its
// attributes (placeholder, aria-label, title), and each visible control
// that is wider than its box or than the screen.
function survey(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const attributes = [...document.querySelectorAll(
                            '[placeholder], [aria-label], [title]')]
                           .flatMap((e) => [e.placeholder, e.ariaLabel, e.title])
                           .filter(Boolean);
    const overflowing = [];
    for (const node of document.querySelectorAll(
             'button, input, select, textarea, label, summary, legend, h1, h2')) {
      const box = node.getBoundingClientRect();
      if (box.width === 0 || node.closest('.table-scroll, .visually-hidden')) {
        continue;
      }
      const name = node.id || node.htmlFor || node.textContent.trim().slice(0, 30);
      if (box.right > width + 1 || box.left < -1) overflowing.push(`${name}: off screen`);
      // A select's own arrow makes it wider inside than its box.
      if (node.tagName !== 'SELECT' && node.scrollWidth > node.clientWidth + 1) {
        overflowing.push(`${name}: text wider than its box`);
      }
    }
    if (document.documentElement.scrollWidth > width + 1) {
      overflowing.push(`page: ${document.documentElement.scrollWidth} px wide`);
    }
    return {
      lang: document.documentElement.lang,
      text: [document.body.innerText, document.title, ...attributes].join('\n'),
      overflowing,
    };
  });
}

function rawKeys(text) {
  return kKeys.filter((key) => text.includes(key));
}

test('each language renders the sign-in and the settings whole, at a phone and a desktop width',
     async () => {
       for (const tag of kTags) {
         for (const width of kWidths) {
           const where = `${tag} at ${width} px`;
           const {page, errors} = await open(tag, width);
           await page.locator('#login').waitFor();
           const signInView = await survey(page);
           assert.equal(signInView.lang, tag, where);
           assert.deepEqual(rawKeys(signInView.text), [], `${where}: sign-in`);
           assert.deepEqual(signInView.overflowing, [], `${where}: sign-in`);
           await signIn(page);
           await page.locator('#advanced-summary').click();
           await page.locator('#notify-rules').waitFor();
           const settings = await survey(page);
           assert.deepEqual(rawKeys(settings.text), [], `${where}: settings`);
           assert.deepEqual(settings.overflowing, [], `${where}: settings`);
           if (tag !== 'en') {
             // A text the English catalog gives would be a text left out of it.
             assert.ok(!settings.text.includes(english['mail.server.label']), where);
           }
           assert.deepEqual(errors, [], where);
           await page.context().close();
         }
       }
     });

test('axe finds no violation in any language', async () => {
  for (const tag of kTags) {
    const {page} = await open(tag, 1366, {bypassCSP: true});
    assert.deepEqual(await axeViolations(page), [], `${tag}: sign-in`);
    await signIn(page);
    await page.locator('#advanced-summary').click();
    await page.locator('#notify-rules').waitFor();
    assert.deepEqual(await axeViolations(page), [], `${tag}: settings`);
    await page.context().close();
  }
});

test('switching language keeps what was typed, asks first over a typed password, and is remembered',
     async () => {
       const {page, errors} = await open('en', 1366);
       await signIn(page);
       await page.locator('#sender-name').fill('Keller NAS');
       await page.locator('#mail2').fill('backup@example.org');
       await page.locator('#enc-implicit').check();
       await page.locator('#port').fill('2465');
       await page.locator('#auth-pass').fill('typed-secret');

       // A typed password is lost by the reload: the switch asks, and
       // "Keep it" stays in English with everything in place.
       await page.locator('#language').selectOption('de');
       await page.locator('#confirm').waitFor();
       await page.locator('#confirm-cancel').click();
       assert.equal(await page.locator('#language').inputValue(), 'en');
       assert.equal(await page.locator('#auth-pass').inputValue(), 'typed-secret');

       await page.locator('#language').selectOption('de');
       await page.locator('#confirm-yes').click();
       await page.waitForFunction(() => document.documentElement.lang === 'de');
       await page.waitForFunction(
           () => document.getElementById('sender-name').value === 'Keller NAS');
       assert.equal(await page.locator('#mail2').inputValue(), 'backup@example.org');
       assert.equal(await page.locator('#port').inputValue(), '2465');
       assert.equal(await page.locator('#enc-implicit').isChecked(), true);
       assert.equal(await page.locator('#auth-pass').inputValue(), '');
       assert.match(
           await page.locator('label[for="sender-name"]').textContent(),
           /^Absendername/);
       // Kept, not saved: the device still has the stored sender.
       assert.equal(
           (await callApi(host, kConf, 'get')).data.sender_name, 'Storage');
       // Nothing typed was left in the tab's storage.
       assert.equal(
           await page.evaluate(() => sessionStorage.getItem('nivo.typed')), null);

       // The choice outlasts the page: a new one opens in German although
       // the browser asks for English.
       await page.goto(host.url);
       await page.waitForFunction(() => document.documentElement.lang === 'de');
       assert.deepEqual(errors, []);
       await page.context().close();
     });

test('sentences follow one another as each language writes them', async () => {
  // One space between English, German and French sentences; none between
  // Japanese or Chinese ones. The switch-off question is two sentences.
  const read = (tag) => JSON.parse(
      fs.readFileSync(path.join(sourceDir, `web/locales/${tag}.json`)));
  for (const [tag, gap] of [['fr', ' '], ['ja', ''], ['zh-CN', '']]) {
    const catalog = read(tag);
    const {page, errors} = await open(tag, 1366);
    await signIn(page);
    await page.locator('#enable-mail').uncheck();
    await page.locator('#save').click();
    await page.locator('#switch-off').waitFor();
    const clears = catalog['switch_off.text.clears']
                       .replace('{server}', 'smtp.example.net')
                       .replace('{recipients}', 'ops@example.com');
    assert.equal(
        await page.locator('#switch-off-text').textContent(),
        clears + gap + catalog['switch_off.text.stays'], tag);
    await page.locator('#switch-off-cancel').click();
    assert.deepEqual(errors, [], tag);
    await page.context().close();
  }
});

test('switching language keeps an open recipient group form as typed', async () => {
  const {page, errors} = await open('en', 1366);
  await signIn(page);
  await page.locator('#group-add').click();
  await page.locator('#group-name').fill('night-shift');
  await page.locator('#group-addresses').fill('a@example.org\nb@example.org');

  await page.locator('#language').selectOption('fr');
  await page.waitForFunction(() => document.documentElement.lang === 'fr');
  await page.locator('#group-form').waitFor();
  await page.waitForFunction(
      () => document.getElementById('group-name').value === 'night-shift');
  assert.equal(
      await page.locator('#group-addresses').inputValue(),
      'a@example.org\nb@example.org');
  // Still a new group, in French, and not stored.
  assert.equal(await page.locator('#group-name').isEditable(), true);
  assert.equal(
      await page.locator('#group-form-title').textContent(),
      JSON.parse(fs.readFileSync(path.join(sourceDir, 'web/locales/fr.json')))[
          'groups.form.add']);
  const groups = await callApi(host, 'NIVO.Core.Notification.Groups', 'list');
  assert.ok(!groups.data.groups.some((g) => g.name === 'night-shift'));

  // An edit of a stored group comes back on that group.
  await page.locator('#group-cancel').click();
  await page.locator('#groups-list button').first().click();
  await page.locator('#group-addresses').fill('ops@example.com\nnew@example.org');
  await page.locator('#language').selectOption('en');
  await page.waitForFunction(() => document.documentElement.lang === 'en');
  await page.waitForFunction(
      () => document.getElementById('group-addresses').value ===
          'ops@example.com\nnew@example.org');
  assert.equal(await page.locator('#group-name').inputValue(), 'default');
  assert.equal(await page.locator('#group-name').isEditable(), false);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('the language selector works from the keyboard', async () => {
  const {page} = await open('fr', 1366);
  await signIn(page);
  // From the form's first control (focused after the sign-in), Shift+Tab
  // walks back up to the header's selector (bounded walk).
  let reached = false;
  for (let i = 0; i < 10 && !reached; ++i) {
    await page.keyboard.press('Shift+Tab');
    reached = await page.evaluate(() => document.activeElement.id === 'language');
  }
  assert.ok(reached, 'Tab never reached the language selector');
  assert.equal(
      await page.locator('#language').getAttribute('aria-label') ??
          await page.locator('label[for="language"]').textContent(),
      'Langue');
  // Each language is named in itself.
  assert.deepEqual(
      await page.locator('#language option').allTextContents(),
      ['English', 'Deutsch', 'Français', '日本語', '简体中文']);
  await page.keyboard.press('ArrowDown');  // Français -> 日本語
  await page.waitForFunction(() => document.documentElement.lang === 'ja');
  await page.waitForFunction(
      () => document.getElementById('port').value !== '');
  assert.equal(await page.locator('#language').inputValue(), 'ja');
  await page.context().close();
});
