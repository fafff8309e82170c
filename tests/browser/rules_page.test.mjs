// The page's Recipient groups, Rules, per-event and mute sections in
// headless Chromium against the real host and a local SMTP server: what the
// page does is read back through the API, as another client would see it.
//
// Run: `ctest -R browser.rules_page` in a build folder.

import assert from 'node:assert/strict';
import {after, before, beforeEach, test} from 'node:test';

import {callApi, launchBrowser, openPage, signInPage, startHost, startSmtp} from './support.mjs';

const kConf = 'NIVO.Core.Notification.Mail.Conf';
const kGroups = 'NIVO.Core.Notification.Groups';
const kRules = 'NIVO.Core.Notification.Rules';
const kSmtpUser = 'mailer';
const kSmtpPassword = 'Corr3ct-horse';
const kTabBound = 120;  // safety bound of Tab presses to reach a control

let host;
let smtp;
let browser;
const pageErrors = [];

async function storeMailSettings(mail) {
  const answer = await callApi(host, kConf, 'set', {
    enable_mail: true,
    smtp_info: {server: '127.0.0.1', port: smtp.port, ssl: false},
    mail,
    send_welcome_mail: false,
    subject_prefix: '[nas]',
    sender_name: 'Storage',
    sender_mail: 'nas@example.com',
    smtp_auth: {enable: true, user: kSmtpUser, pass: kSmtpPassword},
  });
  assert.equal(answer.success, true, JSON.stringify(answer));
}

async function api(name, method, params = {}) {
  const answer = await callApi(host, name, method, params);
  assert.equal(answer.success, true, `${method}: ${JSON.stringify(answer)}`);
  return answer.data;
}

const storedRule = async (name) =>
    (await api(kRules, 'list')).rules.find((r) => r.name === name);
const storedGroup = async (name) =>
    (await api(kGroups, 'list')).groups.find((g) => g.name === name);

before(async () => {
  smtp = await startSmtp({user: kSmtpUser, password: kSmtpPassword});
  host = await startHost();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await host?.stop();
  await smtp?.stop();
});

// Each test starts from the book a device has before anyone touches it.
beforeEach(async () => {
  await storeMailSettings(['ops@example.com']);
  const {rules} = await api(kRules, 'list');
  for (const rule of rules) {
    if (rule.name !== 'default') await api(kRules, 'remove', {name: rule.name});
  }
  await api(kRules, 'set', {
    rule: {
      name: 'default',
      enabled: true,
      min_severity: 'info',
      groups: ['default']
    }
  });
  for (const group of (await api(kGroups, 'list')).groups) {
    if (group.name !== 'default')
      await api(kGroups, 'remove', {name: group.name});
  }
  await api(kRules, 'unmute');
});

async function signedIn() {
  const page = await openPage(browser, host, {errors: pageErrors});
  await signInPage(page, host);
  await page.locator('#notify-rules').waitFor();
  return page;
}

// Presses Tab until the focus is on `selector`; fails after the bound.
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

// Replaces what the focused text control holds with `text`, by keyboard.
async function retype(page, text) {
  await page.keyboard.press('Control+A');
  await page.keyboard.type(text);
}

const rowText = (page, name) =>
    page.locator(`#rules-rows tr[data-rule="${name}"]`).innerText();

test(
    'groups: add, edit, remove; "default" is the mail settings\' one or two Recipients',
    async () => {
      const page = await signedIn();
      const list = page.locator('#groups-list');
      await list.getByText('ops@example.com').waitFor();

      // A new group, then its addresses changed.
      await page.getByRole('button', {name: 'Add a group'}).click();
      await page.getByLabel('Group name').fill('night');
      await page.getByLabel('Addresses')
          .fill('a@example.com\n\n b@example.com \n');
      await page.getByRole('button', {name: 'Save group'}).click();
      await list.getByText('a@example.com, b@example.com').waitFor();
      assert.deepEqual(
          (await storedGroup('night')).addresses,
          ['a@example.com', 'b@example.com']);
      await page.getByRole('button', {name: 'Edit group night'}).click();
      assert.equal(await page.getByLabel('Group name').isEditable(), false);
      await page.getByLabel('Addresses').fill('c@example.com');
      await page.getByRole('button', {name: 'Save group'}).click();
      await list.getByText('c@example.com').waitFor();

      // "default" takes one or two addresses: none and three are refused at
      // the field, and nothing changes.
      await page.getByRole('button', {name: 'Edit group default'}).click();
      for (const addresses
               of ['', 'x@example.com\ny@example.com\nz@example.com']) {
        await page.getByLabel('Addresses').fill(addresses);
        await page.getByRole('button', {name: 'Save group'}).click();
        await page.locator('#group-addresses-error')
            .filter({hasText: 'one or two'})
            .waitFor();
        assert.equal(
            await page.getByLabel('Addresses').getAttribute('aria-invalid'),
            'true');
      }
      assert.deepEqual(
          (await storedGroup('default')).addresses, ['ops@example.com']);
      // Two are stored, and the mail settings' Recipients show them.
      await page.getByLabel('Addresses')
          .fill('ops@example.com\nduty@example.com');
      await page.getByRole('button', {name: 'Save group'}).click();
      await page.waitForFunction(
          () => document.getElementById('mail2').value === 'duty@example.com');
      assert.deepEqual(
          (await api(kConf, 'get')).mail,
          ['ops@example.com', 'duty@example.com']);

      // The other way: a save of the mail settings shows in the group.
      await page.locator('#mail2').fill('');
      await page.getByRole('button', {name: 'Save', exact: true}).click();
      await page.locator('#groups-list li[data-group="default"]')
          .filter({hasNotText: 'duty@'})
          .waitFor();

      // A group a rule sends to is not removed: the reason shows at it.
      await api(kRules, 'set', {rule: {name: 'late', groups: ['night']}});
      await page.getByRole('button', {name: 'Remove group night'}).click();
      await page.getByRole('button', {name: 'Remove group', exact: true})
          .click();
      const line =
          page.locator('#groups-list li[data-group="night"] .field-error');
      await line.filter({hasText: 'Not removed'}).waitFor();
      await api(kRules, 'remove', {name: 'late'});
      await page.getByRole('button', {name: 'Remove group night'}).click();
      await page.getByRole('button', {name: 'Remove group', exact: true})
          .click();
      await page.locator('#groups-list li[data-group="night"]').waitFor({
        state: 'detached'
      });
      assert.equal(await storedGroup('night'), undefined);
      assert.equal(
          await page.getByRole('button', {name: 'Remove group default'})
              .count(),
          0);

      // Changed elsewhere since the page read the groups: refused, reload.
      await page.getByRole('button', {name: 'Add a group'}).click();
      await api(
          kGroups, 'set',
          {group: {name: 'other', addresses: ['o@example.com']}});
      await page.getByLabel('Group name').fill('late');
      await page.getByLabel('Addresses').fill('l@example.com');
      await page.getByRole('button', {name: 'Save group'}).click();
      await page.locator('#group-addresses-error')
          .filter({hasText: 'changed elsewhere'})
          .waitFor();
      assert.equal(await storedGroup('late'), undefined);
      await page.getByRole('button', {name: 'Reload the groups'}).click();
      await list.getByText('o@example.com').waitFor();
      await page.context().close();
    });

test('a rule added by keyboard alone, listed, edited, and removed', async () => {
  await api(
      kGroups, 'set', {group: {name: 'ops', addresses: ['ops2@example.com']}});
  const page = await signedIn();
  const dialog = page.locator('#rule-dialog');

  await tabTo(page, '#rule-add');
  await page.keyboard.press('Enter');
  await dialog.waitFor();
  assert.equal(
      await page.evaluate(() => document.activeElement.id), 'rule-name');
  await page.keyboard.type('disks');
  await page.keyboard.press('Tab');
  await page.keyboard.press('ArrowUp');  // notice → warning
  for (const event of ['DiskFailed', 'VolumeFull']) {
    await tabTo(page, `input[name="rule-event"][value="${event}"]`);
    await page.keyboard.press('Space');
  }
  await tabTo(page, '#rule-field-add');
  await page.keyboard.press('Enter');
  await page.keyboard.type('percent');
  await page.keyboard.press('Tab');
  await page.keyboard.type('^9[0-9]$');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Space');
  await tabTo(page, '#rule-calendar-mode');
  await page.keyboard.press('ArrowDown');  // during
  for (const day of ['sat', 'sun']) {
    await tabTo(page, `input[name="rule-day"][value="${day}"]`);
    await page.keyboard.press('Space');
  }
  await tabTo(page, '#rule-from');
  await page.keyboard.type('22:00');
  await page.keyboard.press('Tab');
  await page.keyboard.type('07:00');
  await tabTo(page, 'input[name="rule-calendar-action"]');
  await page.keyboard.press('ArrowDown');  // hold
  await tabTo(page, 'input[name="rule-group"][value="ops"]');
  await page.keyboard.press('Space');
  for (const [id, value] of [
           // Durations in the unit they show for a new rule: minutes.
           ['rule-digest-every', '10'], ['rule-repeat-after', '5'],
           ['rule-limit', '5'], ['rule-limit-window', '60']]) {
    await tabTo(page, `#${id}`);
    await retype(page, value);
  }
  await tabTo(page, '#rule-subject-template');
  await page.keyboard.type('[{{severity}}] {{title}}');
  // The focus stays in the dialog however far one tabs.
  for (let i = 0; i < 60; ++i) {
    await page.keyboard.press('Tab');
    const outside = await page.evaluate(
        () => !document.getElementById('rule-dialog')
                   .contains(document.activeElement) &&
            document.activeElement !== document.body);
    assert.equal(outside, false, `Tab ${i + 1} left the dialog`);
  }
  await tabTo(page, '#rule-save');
  await page.keyboard.press('Enter');
  await dialog.waitFor({state: 'hidden'});

  assert.deepEqual(await storedRule('disks'), {
    name: 'disks',
    enabled: true,
    min_severity: 'warning',
    events: ['DiskFailed', 'VolumeFull'],
    fields: [{name: 'percent', match: '^9[0-9]$', regex: true}],
    calendar: {
      mode: 'during',
      days: ['mon', 'tue', 'wed', 'thu', 'fri'],
      from: '22:00',
      to: '07:00',
      action: 'hold',
    },
    groups: ['ops'],
    targets: [],
    fallback: null,
    fallback_after: 600,
    digest_every: 600,
    repeat_after: 300,
    limit: 5,
    limit_window: 3600,
    subject_template: '[{{severity}}] {{title}}',
    body_template: '',
  });
  assert.equal(
      (await rowText(page, 'disks')).replace(/\s+/g, ' ').trim(),
      'disks On warning or worse DiskFailed, VolumeFull held during Mon–Fri ' +
          '22:00–07:00 (over midnight), sent when it ends ops digest every ' +
          '10 min; repeats within 5 min not resent; at most 5 per 1 h ' +
          'Edit Send a test Remove');
  // The focus is on the stored rule's row.
  assert.equal(
      await page.evaluate(
          () => document.activeElement.getAttribute('aria-label')),
      'Edit rule disks');

  // Escape closes without storing.
  await page.keyboard.press('Enter');
  await dialog.waitFor();
  await tabTo(page, '#rule-min-severity');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Escape');
  await dialog.waitFor({state: 'hidden'});
  assert.equal((await storedRule('disks')).min_severity, 'warning');

  // Edited: one step more severe.
  await tabTo(page, '[aria-label="Edit rule disks"]');
  await page.keyboard.press('Enter');
  await tabTo(page, '#rule-min-severity');
  await page.keyboard.press('ArrowUp');  // warning → error
  await tabTo(page, '#rule-save');
  await page.keyboard.press('Enter');
  await dialog.waitFor({state: 'hidden'});
  assert.match(await rowText(page, 'disks'), /error or worse/);
  assert.equal((await storedRule('disks')).min_severity, 'error');

  // Removed after the confirmation; "Keep it" is where the focus starts.
  await tabTo(page, '[aria-label="Remove rule disks"]');
  await page.keyboard.press('Enter');
  await page.locator('#confirm').waitFor();
  await page.keyboard.press('Enter');
  await page.locator('#confirm').waitFor({state: 'hidden'});
  assert.notEqual(await storedRule('disks'), undefined);
  await tabTo(page, '[aria-label="Remove rule disks"]');
  await page.keyboard.press('Enter');
  await tabTo(page, '#confirm-yes');
  await page.keyboard.press('Enter');
  await page.locator('#rules-rows tr[data-rule="disks"]').waitFor({
    state: 'detached'
  });
  assert.equal(await storedRule('disks'), undefined);
  assert.deepEqual(pageErrors, []);
  await page.context().close();
});

test(
    'a template that does not parse is refused at its place, and nothing is stored',
    async () => {
      const page = await signedIn();
      await page.getByRole('button', {name: 'Add a rule'}).click();
      await page.getByLabel('Rule name').fill('broken');
      const subject = page.getByLabel('Subject template');
      await subject.fill('Ärger: {{#severity}} {{title}}');
      await page.getByRole('button', {name: 'Save rule'}).click();
      const error = page.locator('#rule-subject-template-error');
      await error.filter({hasText: 'at character'}).waitFor();
      // The device counts bytes; the page names the character, after "Ä".
      const text = await error.textContent();
      const at = Number(/at character (\d+)/.exec(text)[1]);
      assert.ok(at >= 1 && at <= 30, text);
      assert.equal(await subject.getAttribute('aria-invalid'), 'true');
      assert.equal(
          await page.evaluate(() => document.activeElement.id),
          'rule-subject-template');
      assert.equal(await page.locator('#rule-dialog').isVisible(), true);
      assert.equal(await storedRule('broken'), undefined);
      await page.context().close();
    });

test(
    'the default rule: switched off in the dialog, never removed; the per-event switches store its events',
    async () => {
      const page = await signedIn();
      assert.equal(
          await page.getByRole('button', {name: 'Remove rule default'}).count(),
          0);

      const catalog = (await api('NIVO.Core.Notification.Events', 'list'))
                          .events.map((e) => e.name);
      const volumeFull = page.getByRole('switch', {name: 'VolumeFull'});
      assert.equal(await volumeFull.isChecked(), true);
      await volumeFull.uncheck();
      await page.locator('#event-switches-status')
          .filter({hasText: 'saved'})
          .waitFor();
      assert.deepEqual(
          (await storedRule('default')).events,
          catalog.filter((name) => name !== 'VolumeFull'));
      assert.match(await rowText(page, 'default'), /DiskFailed/);
      // Back on: all on again is the empty list.
      await page.getByRole('switch', {name: 'VolumeFull'}).check();
      await page.locator('#event-switches-status')
          .filter({hasText: 'VolumeFull on'})
          .waitFor();
      assert.deepEqual((await storedRule('default')).events, []);

      // The last event on stays on: none would mean every event.
      await api(kRules, 'set', {
        rule: {
          name: 'default',
          min_severity: 'info',
          groups: ['default'],
          events: ['DiskFailed']
        }
      });
      // The session outlives the reload.
      await page.reload();
      await page.locator('#event-switches').waitFor();
      const diskFailed = page.getByRole('switch', {name: 'DiskFailed'});
      await diskFailed.click();
      await page.locator('#event-switches-status')
          .filter({hasText: 'At least one event stays on'})
          .waitFor();
      assert.equal(await diskFailed.isChecked(), true);
      assert.deepEqual((await storedRule('default')).events, ['DiskFailed']);

      // Switched off in the dialog; the row says so.
      await page.getByRole('button', {name: 'Edit rule default'}).click();
      assert.equal(await page.getByLabel('Rule name').isEditable(), false);
      await page.getByLabel('Rule is on').uncheck();
      await page.getByRole('button', {name: 'Save rule'}).click();
      await page.locator('#rules-rows tr[data-rule="default"] td')
          .first()
          .filter({hasText: 'Off'})
          .waitFor();
      assert.equal((await storedRule('default')).enabled, false);
      assert.deepEqual(pageErrors, []);
      await page.context().close();
    });

test(
    'where an event would go, and a test through a rule, by group',
    async () => {
      await api(
          kGroups, 'set',
          {group: {name: 'ops', addresses: ['ops2@example.com']}});
      await api(kRules, 'set', {
        rule: {
          name: 'disks',
          min_severity: 'warning',
          events: ['DiskFailed'],
          groups: ['ops']
        }
      });
      const page = await signedIn();
      const list = page.locator('#preview-list li');

      await page.locator('#preview-form')
          .getByLabel('Event', {exact: true})
          .selectOption('DiskFailed');
      await page.getByRole('button', {name: 'Show where it goes'}).click();
      await list.nth(1).waitFor();
      const lines = await list.allTextContents();
      assert.ok(
          lines.includes(
              'Rule default → group default (ops@example.com) → now'),
          lines.join('\n'));
      assert.ok(
          lines.includes('Rule disks → group ops (ops2@example.com) → now'),
          lines.join('\n'));

      // Below the rule's minimum only the default rule takes it; with the
      // default rule off, nothing does.
      await page.locator('#preview-form')
          .getByLabel('Severity', {exact: true})
          .selectOption('notice');
      await page.getByRole('button', {name: 'Show where it goes'}).click();
      await page.locator('#preview-list')
          .filter({hasNotText: 'disks'})
          .waitFor();
      await api(kRules, 'set', {
        rule: {
          name: 'default',
          enabled: false,
          min_severity: 'info',
          groups: ['default']
        }
      });
      await page.getByRole('button', {name: 'Show where it goes'}).click();
      await page.locator('#preview-status')
          .filter({hasText: 'unmatched'})
          .waitFor();
      assert.equal(await list.count(), 0);
      // A field that is not NAME=value is refused before asking.
      await page.locator('#preview-form').getByLabel('Fields').fill('percent');
      await page.getByRole('button', {name: 'Show where it goes'}).click();
      await page.locator('#preview-fields-error')
          .filter({hasText: 'NAME=value'})
          .waitFor();

      // A test through the rule reaches its group's address.
      const before = smtp.messages.length;
      await page.getByRole('button', {name: 'Send a test through rule disks'})
          .click();
      await page.locator('#rule-test-results li').first().waitFor();
      assert.match(
          await page.locator('#rule-test-results').textContent(),
          /^group ops \(ops2@example\.com\): sent/);
      const messages = await smtp.waitForMessages(before);
      assert.ok(messages.slice(before).some(
          (m) => JSON.stringify(m).includes('ops2@example.com')));
      await page.context().close();
    });

test('mute: the banner while silenced, with its end, and End now', async () => {
  const page = await signedIn();
  const banner = page.locator('#mute-banner');
  assert.equal(await banner.isVisible(), false);

  // A time in the past is refused at the field.
  await page.getByLabel('Silence everything but critical')
      .selectOption('until');
  await page.getByLabel('Until', {exact: true}).fill('2001-01-01T10:00');
  await page.getByRole('button', {name: 'Silence', exact: true}).click();
  await page.locator('#mute-until-error').filter({hasText: 'future'}).waitFor();
  assert.equal((await api(kRules, 'list')).mute, null);

  await page.getByLabel('Silence everything but critical').selectOption('7200');
  await page.getByLabel('Drop it').check();
  const asked = Date.now() / 1000;
  await page.getByRole('button', {name: 'Silence', exact: true}).click();
  await banner.waitFor();
  const {mute} = await api(kRules, 'list');
  assert.equal(mute.drop, true);
  assert.ok(Math.abs(mute.until - (asked + 7200)) < 60, JSON.stringify(mute));
  // The page writes every moment one way, through its format.js.
  const end = await page.evaluate(
      async (until) => (await import('./format.js')).formatMoment(until),
      mute.until);
  assert.equal(
      await page.locator('#mute-banner-text').textContent(),
      `Everything but critical is silenced until ${end}: what comes ` +
          'meanwhile is dropped.');

  // Another page signed in later shows the banner too; End now ends it.
  const other = await signedIn();
  await other.locator('#mute-banner').waitFor();
  await other.getByRole('button', {name: 'End now'}).click();
  await other.locator('#mute-banner').waitFor({state: 'hidden'});
  assert.equal((await api(kRules, 'list')).mute, null);
  await other.context().close();
  await page.context().close();
});
