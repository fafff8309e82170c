// The page's Targets section and the rule dialog's targets in headless
// Chromium, against the real host and a local HTTPS server of a test CA
// that records what each target sends (channel_server.py). What the page
// does is read back through the API and from the recorded requests.
//
// Run: `ctest -R browser.targets` in a build folder.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import {once} from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import {after, before, beforeEach, test} from 'node:test';

import {axeViolations, callApi, kUiBound, launchBrowser, openPage, signInPage, sourceDir, startHost} from './support.mjs';

const kTargets = 'NIVO.Core.Notification.Targets';
const kRules = 'NIVO.Core.Notification.Rules';
const kTabBound = 150;  // safety bound of Tab presses to reach a control

let host;
let channel;
let browser;
const pageErrors = [];

// Starts channel_server.py: {url, caFile, caPem, requests, next(), answer(),
// stop()}. next(pathPrefix) resolves with the first request not yet taken
// whose path starts with it.
async function startChannelServer() {
  const child = spawn(
      '/usr/bin/python3',
      [path.join(sourceDir, 'tests/browser/channel_server.py')],
      {stdio: ['pipe', 'pipe', 'inherit']});
  const lines = readline.createInterface({input: child.stdout});
  const requests = [];
  const waiters = [];
  let resolveStart;
  const started = new Promise((resolve) => {
    resolveStart = resolve;
  });
  lines.on('line', (line) => {
    const record = JSON.parse(line);
    if (record.url) return resolveStart(record);
    requests.push(record);
    for (const waiter of waiters.splice(0)) waiter();
  });
  const failed = once(child, 'exit').then(([code]) => {
    throw new Error(`channel_server.py exited (${code}) before it was ready`);
  });
  const {url, ca_file: caFile} = await Promise.race([started, failed]);
  failed.catch(() => {});
  return {
    url,
    caFile,
    caPem: fs.readFileSync(caFile, 'utf8'),
    next: (prefix) => new Promise((resolve, reject) => {
      const timer = setTimeout(
          () => reject(new Error(`no request to ${prefix} within bound`)),
          kUiBound);
      const check = () => {
        const at = requests.findIndex((r) => r.path.startsWith(prefix));
        if (at < 0) return waiters.push(check);
        clearTimeout(timer);
        resolve(requests.splice(at, 1)[0]);
      };
      check();
    }),
    answer: (prefix, status, body = '') => {
      child.stdin.write(JSON.stringify({prefix, status, body}) + '\n');
    },
    stop: async () => {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
    },
  };
}

async function api(name, method, params = {}) {
  const answer = await callApi(host, name, method, params);
  assert.equal(answer.success, true, `${method}: ${JSON.stringify(answer)}`);
  return answer.data;
}

const storedTarget = async (name) =>
    (await api(kTargets, 'list')).targets.find((t) => t.name === name);

before(async () => {
  channel = await startChannelServer();
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await channel?.stop();
});

// Each test starts with no rule but the default one and no target.
beforeEach(async () => {
  for (const rule of (await api(kRules, 'list')).rules) {
    if (rule.name !== 'default') await api(kRules, 'remove', {name: rule.name});
  }
  for (const target of (await api(kTargets, 'list')).targets) {
    await api(kTargets, 'remove', {name: target.name});
  }
});

async function signedIn(options = {}) {
  const page = await openPage(browser, host, {errors: pageErrors, ...options});
  await signInPage(page, host);
  await page.locator('#targets').waitFor();
  return page;
}

async function tabTo(page, selector) {
  for (let i = 0; i < kTabBound; ++i) {
    if (await page.evaluate(
            (s) => document.activeElement?.matches(s) ?? false, selector)) {
      return;
    }
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached ${selector}`);
}

const row = (page, name) =>
    page.locator(`#targets-list li[data-target="${name}"]`);
const form = (page) => page.locator('#target-form');

// The labels of the settings the form shows for the chosen kind.
const settingLabels = (page) =>
    page.locator('#target-settings label')
        .evaluateAll((ls) => ls.map((l) => l.textContent));

test(
    'ntfy and webhook targets: added by kind with their CA, tested with ' +
        'the reply beside each, secrets kept when left empty, on and off',
    async () => {
      const page = await signedIn();
      await page.locator('#targets-list').getByText('No target yet.').waitFor();

      // ntfy, by keyboard alone: the CA comes from its file.
      await tabTo(page, '#target-add');
      await page.keyboard.press('Enter');
      await page.keyboard.type('phone');
      await page.keyboard.press('Tab');
      await page.keyboard.press('ArrowDown');  // webhook → ntfy
      assert.equal(await page.locator('#target-kind').inputValue(), 'ntfy');
      assert.deepEqual(
          await settingLabels(page), ['Address', 'Topic', 'Access token']);
      await tabTo(page, '#target-setting-url');
      await page.keyboard.type(`${channel.url}/ntfy`);
      await page.keyboard.press('Tab');
      await tabTo(page, '#target-setting-topic');
      await page.keyboard.type('nas');
      await tabTo(page, '#target-setting-token');
      await page.keyboard.type('tk_First1');
      await page.locator('#target-ca-file').setInputFiles(channel.caFile);
      await page.waitForFunction(
          () => document.getElementById('target-ca-pem')
                    .value.includes('BEGIN CERTIFICATE'));
      await tabTo(page, '#target-save');
      await page.keyboard.press('Enter');
      await page.locator('#targets-status')
          .filter({hasText: 'Target phone saved.'})
          .waitFor();
      assert.equal(await form(page).isHidden(), true);
      assert.match(await row(page, 'phone').innerText(), /ntfy, on/);
      assert.match(
          await row(page, 'phone').innerText(), /Nothing delivered to it yet/);
      let phone = await storedTarget('phone');
      assert.equal(phone.settings.topic, 'nas');
      assert.deepEqual(phone.secrets_set, ['token']);
      assert.match(phone.settings.ca_file, /phone\.ca\.pem$/);

      // Its test: the reply shows beside it; the token went as sent.
      await page.getByRole('button', {name: 'Send a test to target phone'})
          .click();
      await row(page, 'phone').getByText(/Test sent: 200 /).waitFor();
      let request = await channel.next('/ntfy');
      assert.equal(request.headers.authorization, 'Bearer tk_First1');

      // Edited with the token left empty: "stored", and kept.
      await page.getByRole('button', {name: 'Edit target phone'}).click();
      const token = form(page).getByLabel('Access token');
      assert.equal(await token.getAttribute('type'), 'password');
      assert.equal(await token.getAttribute('placeholder'), 'stored');
      assert.equal(await token.inputValue(), '');
      assert.match(
          await page.locator('#target-ca-info').innerText(), /phone\.ca\.pem/);
      await form(page).getByLabel('Topic').fill('nas2');
      await page.getByRole('button', {name: 'Save target'}).click();
      await page.locator('#targets-status')
          .filter({hasText: 'Target phone saved.'})
          .waitFor();
      phone = await storedTarget('phone');
      assert.equal(phone.settings.topic, 'nas2');
      assert.deepEqual(phone.secrets_set, ['token']);
      await page.getByRole('button', {name: 'Send a test to target phone'})
          .click();
      request = await channel.next('/ntfy');
      assert.equal(request.headers.authorization, 'Bearer tk_First1');
      assert.equal(JSON.parse(request.body).topic, 'nas2');

      // A webhook with headers, a template and a signing secret; its CA
      // pasted as text.
      await page.getByRole('button', {name: 'Add a target'}).click();
      await form(page).getByLabel('Target name').fill('hook');
      await form(page).getByLabel('Kind').selectOption('webhook');
      assert.deepEqual(
          await settingLabels(page),
          ['Address', 'Method', 'Body template', 'Signing secret']);
      assert.equal(
          await form(page)
              .getByLabel('Body template')
              .getAttribute('placeholder'),
          '{"event": "{{event}}", "severity": "{{severity}}", ' +
              '"title": "{{title}}", "message": "{{message}}", ' +
              '"hostname": "{{hostname}}", "time": "{{time}}", "id": "{{id}}"}');
      await form(page).getByLabel('Address').fill(`${channel.url}/hook`);
      await form(page).getByLabel('Method').selectOption('PUT');
      for (const [name, value] of [
               ['X-Team', 'storage'], ['Authorization', 'Bearer HookTok2']]) {
        await page.getByRole('button', {name: 'Add a header'}).click();
        await page.locator('#target-header-rows li')
            .last()
            .getByLabel('Header name')
            .fill(name);
        await page.locator('#target-header-rows li')
            .last()
            .getByLabel('Value')
            .fill(value);
      }
      assert.equal(
          await page.locator('#target-header-rows li')
              .last()
              .getByLabel('Value')
              .getAttribute('type'),
          'password');
      await form(page)
          .getByLabel('Body template')
          .fill('{"text": "{{title}}"}');
      await form(page).getByLabel('Signing secret').fill('HookKey3');
      await form(page).getByLabel('CA certificate (PEM)').fill(channel.caPem);
      await page.getByRole('button', {name: 'Save target'}).click();
      await row(page, 'hook').waitFor();
      const hook = await storedTarget('hook');
      assert.deepEqual(
          hook.settings.headers, {'X-Team': 'storage', 'Authorization': ''});
      assert.deepEqual(
          [...hook.secrets_set].sort(), ['headers.Authorization', 'secret']);

      await page.getByRole('button', {name: 'Send a test to target hook'})
          .click();
      await row(page, 'hook').getByText('Test sent: 200 ok').waitFor();
      request = await channel.next('/hook');
      assert.equal(request.method, 'PUT');
      assert.equal(request.headers['x-team'], 'storage');
      assert.equal(request.headers.authorization, 'Bearer HookTok2');
      assert.match(
          request.headers['x-nivo-signature'], /^sha256=[0-9a-f]{64}$/);
      assert.match(JSON.parse(request.body).text, /^Test notification from /);
      // The other target's reply still shows beside it.
      await row(page, 'phone').getByText(/Test sent: 200 /).waitFor();

      // Saved unchanged, the secret header keeps its value; a 404 of the
      // service shows as the device words it, beside that target.
      channel.answer('/gone', 404, 'Unknown Webhook');
      await page.getByRole('button', {name: 'Edit target hook'}).click();
      assert.deepEqual(
          await page.locator('#target-header-rows li')
              .evaluateAll((rows) => rows.map((r) => {
                const [name, value] = r.querySelectorAll('input');
                return [name.value, value.type, value.value, value.placeholder];
              })),
          [
            ['Authorization', 'password', '', 'stored'],
            ['X-Team', 'text', 'storage', ''],
          ]);
      await form(page).getByLabel('Address').fill(`${channel.url}/gone`);
      await page.getByRole('button', {name: 'Save target'}).click();
      await page.locator('#targets-status')
          .filter({hasText: 'Target hook saved.'})
          .waitFor();
      await page.getByRole('button', {name: 'Send a test to target hook'})
          .click();
      await row(page, 'hook')
          .getByText(/Test not sent: .*404 Unknown Webhook/)
          .waitFor();
      request = await channel.next('/gone');
      assert.equal(request.headers.authorization, 'Bearer HookTok2');

      // Off and on again, by the row's button; the focus stays on it.
      await page.getByRole('button', {name: 'Switch off target hook'}).click();
      await page.getByRole('button', {name: 'Switch on target hook'}).waitFor();
      assert.match(await row(page, 'hook').innerText(), /Webhook, off/);
      assert.equal((await storedTarget('hook')).enabled, false);
      assert.deepEqual(
          [...(await storedTarget('hook')).secrets_set].sort(),
          ['headers.Authorization', 'secret']);
      await page.keyboard.press('Enter');
      await page.getByRole('button', {name: 'Switch off target hook'})
          .waitFor();
      assert.equal((await storedTarget('hook')).enabled, true);
      assert.deepEqual(pageErrors, []);
    });

// Each kind shows exactly its settings; a secret is a password field.
const kKindSettings = [
  ['gotify', [['Address', 'text'], ['Access token', 'password']]],
  ['slack', [['Address', 'password']]],
  ['discord', [['Address', 'password']]],
  ['teams', [['Address', 'password']]],
  [
    'telegram',
    [['API address', 'text'], ['Bot token', 'password'], ['Chat id', 'text']],
  ],
  [
    'pushover',
    [
      ['API address', 'text'], ['User key', 'password'],
      ['Application token', 'password']
    ],
  ],
];

test(
    'the form: each kind its own settings with help; what is missing or ' +
        'refused shows at its field, and nothing is stored',
    async () => {
      await api(kTargets, 'set', {
        target: {
          name: 'tg',
          kind: 'discord',
          settings: {url: `${channel.url}/d/x`}
        },
      });
      const page = await signedIn();
      await page.getByRole('button', {name: 'Add a target'}).click();
      for (const [kind, expected] of kKindSettings) {
        await form(page).getByLabel('Kind').selectOption(kind);
        const shown = await page.locator('#target-settings input')
                          .evaluateAll(
                              (inputs) => inputs.map(
                                  (i) => [i.labels[0].textContent, i.type]));
        assert.deepEqual(shown, expected, kind);
        // Every setting says where its value comes from.
        const helps =
            await page.locator('#target-settings .hint').allInnerTexts();
        assert.equal(helps.length, expected.length, kind);
        for (const help of helps)
          assert.ok(help.length > 10, `${kind}: ${help}`);
      }
      await form(page).getByLabel('Kind').selectOption('telegram');
      assert.match(
          await page.locator('#target-setting-bot_token-help').innerText(),
          /@BotFather/);
      assert.match(
          await page.locator('#target-kind-help').innerText(), /Telegram/);

      // Missing: marked at the page, before anything is sent.
      await form(page).getByLabel('Target name').fill('tg2');
      await form(page).getByLabel('Chat id').fill('-1001234');
      await page.getByRole('button', {name: 'Save target'}).click();
      const botToken = form(page).getByLabel('Bot token');
      assert.equal(await botToken.getAttribute('aria-invalid'), 'true');
      assert.match(
          await page.locator('#target-setting-bot_token-error').innerText(),
          /needs it/);
      assert.equal(
          await page.evaluate(() => document.activeElement.id),
          'target-setting-bot_token');

      // Refused by the device: at the field it names, with its reason.
      await botToken.fill('77:TgToken');
      await form(page).getByLabel('API address').fill('http://example.com');
      await page.getByRole('button', {name: 'Save target'}).click();
      const apiUrlError = page.locator('#target-setting-api_url-error');
      await apiUrlError.filter({hasText: /^Not saved: .*https/}).waitFor();
      assert.equal(
          await form(page)
              .getByLabel('API address')
              .getAttribute('aria-invalid'),
          'true');
      assert.equal(await storedTarget('tg2'), undefined);

      // A name taken already is refused before it could replace the other.
      await form(page).getByLabel('Target name').fill('tg');
      await form(page).getByLabel('API address').fill('');
      await page.getByRole('button', {name: 'Save target'}).click();
      await page.locator('#target-name-error')
          .filter({hasText: 'exists already'})
          .waitFor();
      assert.equal((await storedTarget('tg')).kind, 'discord');

      // Escape closes the form; the focus goes back to the opener.
      await form(page).getByLabel('Target name').focus();
      await page.keyboard.press('Escape');
      assert.equal(await form(page).isHidden(), true);
      assert.equal(
          await page.evaluate(() => document.activeElement.id), 'target-add');
    });

test(
    'rules: targets and a fallback chosen in the dialog are stored; a ' +
        'target a rule uses is not removed; a stale list is refused',
    async () => {
      for (const name of ['phone', 'pager']) {
        await api(kTargets, 'set', {
          target: {
            name,
            kind: 'ntfy',
            settings: {
              url: `${channel.url}/ntfy`,
              topic: name,
              ca_file: channel.caFile
            },
          },
        });
      }
      const page = await signedIn();
      await row(page, 'pager').waitFor();

      await page.getByRole('button', {name: 'Add a rule'}).click();
      const dialog = page.locator('#rule-dialog');
      await dialog.getByLabel('Rule name').fill('disks');
      await dialog.locator('#rule-targets').getByLabel('phone').check();
      assert.equal(
          await dialog.getByLabel('Fallback after (minutes)').inputValue(),
          '10');
      await dialog.getByLabel('Fallback target').selectOption('pager');
      await dialog.getByLabel('Fallback after (minutes)').fill('abc');
      await dialog.getByRole('button', {name: 'Save rule'}).click();
      await dialog.locator('#rule-fallback-after-error')
          .filter({hasText: 'number of minutes'})
          .waitFor();
      await dialog.getByLabel('Fallback after (minutes)').fill('2.5');
      await dialog.getByRole('button', {name: 'Save rule'}).click();
      await dialog.waitFor({state: 'hidden'});
      const rule =
          (await api(kRules, 'list')).rules.find((r) => r.name === 'disks');
      assert.deepEqual(
          [rule.targets, rule.fallback, rule.fallback_after],
          [['phone'], 'pager', 150]);
      await page.getByRole('button', {name: 'Edit rule disks'}).click();
      assert.equal(
          await dialog.locator('#rule-targets').getByLabel('phone').isChecked(),
          true);
      assert.equal(
          await dialog.getByLabel('Fallback target').inputValue(), 'pager');
      assert.equal(
          await dialog.getByLabel('Fallback after (minutes)').inputValue(),
          '2.5');
      await dialog.getByRole('button', {name: 'Cancel'}).click();

      // Remove asks first; refused while the rule names it, the reason at
      // the section, and the target stays.
      for (const name of ['phone', 'pager']) {
        await page.getByRole('button', {name: `Remove target ${name}`}).click();
        await page.locator('#confirm-title')
            .filter({hasText: `Remove target ${name}?`})
            .waitFor();
        await page.getByRole('button', {name: 'Remove target', exact: true})
            .click();
        await page.locator('#targets-status')
            .filter({
              hasText: new RegExp(`^Target ${name} was not removed: .*disks`)
            })
            .waitFor();
        assert.ok(await storedTarget(name));
      }
      await api(kRules, 'remove', {name: 'disks'});
      // "Keep it" keeps it.
      await page.getByRole('button', {name: 'Remove target pager'}).click();
      await page.getByRole('button', {name: 'Keep it'}).click();
      assert.ok(await storedTarget('pager'));

      // Changed elsewhere since the page read the list: refused, what was
      // typed is kept, and after a reload the save goes through.
      await page.getByRole('button', {name: 'Edit target pager'}).click();
      await api(kTargets, 'set', {
        target: {
          name: 'other',
          kind: 'discord',
          settings: {url: `${channel.url}/d/y`}
        },
      });
      await form(page).getByLabel('Topic').fill('pager2');
      await page.getByRole('button', {name: 'Save target'}).click();
      await page.locator('#target-form-status')
          .filter({hasText: 'changed elsewhere'})
          .waitFor();
      assert.equal((await storedTarget('pager')).settings.topic, 'pager');
      await form(page)
          .getByRole('button', {name: 'Reload the targets'})
          .click();
      await row(page, 'other').waitFor();
      assert.equal(await form(page).getByLabel('Topic').inputValue(), 'pager2');
      await page.getByRole('button', {name: 'Save target'}).click();
      await page.locator('#targets-status')
          .filter({hasText: 'Target pager saved.'})
          .waitFor();
      assert.equal((await storedTarget('pager')).settings.topic, 'pager2');

      await page.getByRole('button', {name: 'Remove target pager'}).click();
      await page.getByRole('button', {name: 'Remove target', exact: true})
          .click();
      await row(page, 'pager').waitFor({state: 'detached'});
      assert.equal(await storedTarget('pager'), undefined);
      assert.deepEqual(pageErrors, []);
    });

test(
    'health: when the device reports deliveries, the last success, or the ' +
        'failure with its reply, in the page\'s words',
    async () => {
      await api(kTargets, 'set', {
        target: {
          name: 'phone',
          kind: 'ntfy',
          settings: {
            url: `${channel.url}/ntfy`,
            topic: 'nas',
            ca_file: channel.caFile
          }
        },
      });
      await api(kTargets, 'set', {
        target: {
          name: 'chat',
          kind: 'discord',
          settings: {url: `${channel.url}/d/z`, ca_file: channel.caFile}
        },
      });
      const page = await signedIn();
      await row(page, 'chat').waitFor();
      // A test goes outside the queue: it leaves the health as it was.
      await page.getByRole('button', {name: 'Send a test to target phone'})
          .click();
      await row(page, 'phone').getByText(/Test sent: 200 /).waitFor();
      assert.deepEqual(
          (await storedTarget('phone')).health,
          {last_success: null, failing_since: null, last_reply: null});
      assert.match(
          await row(page, 'phone').innerText(), /Nothing delivered to it yet/);

      // The queue's record of deliveries, as Targets/list reports it (the
      // real answer, with the health members the queue fills in).
      const sent = 1798238400;  // 2026-12-25 10:40:00 UTC
      await page.route('**/webapi/entry', async (route) => {
        const request = JSON.parse(route.request().postData() || '{}');
        if (request.api !== kTargets || request.method !== 'list') {
          return route.continue();
        }
        const response = await route.fetch();
        const body = await response.json();
        for (const target of body.data.targets) {
          target.health = target.name === 'phone' ?
              {
                last_success: sent,
                failing_since: null,
                last_reply: '200 {"id":"Xy1"}'
              } :
              {
                last_success: sent - 3600,
                failing_since: sent,
                last_reply: '404 Unknown Webhook'
              };
        }
        return route.fulfill({response, json: body});
      });
      await page.reload();
      await page.locator('#targets').waitFor();
      const expected = await page.evaluate(async (at) => {
        const {formatMoment} = await import('./format.js');
        return formatMoment(at);
      }, sent);
      await row(page, 'phone').getByText(`Sent last at ${expected}.`).waitFor();
      await row(page, 'chat')
          .getByText(`Failing since ${expected}: 404 Unknown Webhook`)
          .waitFor();
      assert.deepEqual(pageErrors, []);
    });

test(
    'axe finds no violation in the section, its form and the rule dialog, ' +
        'and nothing is too wide at phone width',
    async () => {
      await api(kTargets, 'set', {
        target: {
          name: 'hook',
          kind: 'webhook',
          settings: {
            url: `${channel.url}/hook`,
            headers: {'X-Team': 'storage'},
            ca_file: channel.caFile
          },
        },
      });
      const found = [];
      for (const viewport
               of [{width: 1280, height: 800}, {width: 390, height: 844}]) {
        const page = await signedIn({viewport, bypassCSP: true});
        await row(page, 'hook').waitFor();
        const check = async (state) => {
          for (const v of await axeViolations(page))
            found.push(`${viewport.width} ${state}: ${v}`);
          const overflow = await page.evaluate(
              () => document.documentElement.scrollWidth -
                  document.documentElement.clientWidth);
          if (overflow > 0)
            found.push(`${viewport.width} ${state}: ${overflow}px too wide`);
        };
        await page.getByRole('button', {name: 'Send a test to target hook'})
            .click();
        await row(page, 'hook').getByText(/Test sent/).waitFor();
        await check('list');
        await page.getByRole('button', {name: 'Edit target hook'}).click();
        await form(page).getByLabel('Address').fill('');
        await page.getByRole('button', {name: 'Save target'}).click();
        await page.locator('#target-setting-url-error')
            .filter({hasText: /./})
            .waitFor();
        await check('form with an error');
        await page.keyboard.press('Escape');
        await page.getByRole('button', {name: 'Add a rule'}).click();
        await check('rule dialog');
        await page.context().close();
      }
      assert.deepEqual(found, []);
    });
