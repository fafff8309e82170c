// The page's wording and bookkeeping of rules that needs no browser: a
// rule's schedule and delivery in words, the per-event switches' list, a
// template error's byte offset as a place in the text, the failure banner's
// lines and the preview's and test's answers in words. Plain Node, the
// page's own modules.
//
// Run: `ctest -R browser.rule_words`, or here: node --test rule_words.test.mjs

import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import {test} from 'node:test';

import {failureLines} from '../../web/delivery_failures.js';
import {eventsAfterSwitch} from '../../web/event_switches.js';
import {describeTestResults} from '../../web/notify_rules.js';
import {describeMatch, parseFields} from '../../web/route_preview.js';
import {charIndexOfByte} from '../../web/rule_dialog.js';
import {deliveryWords, duration, scheduleWords} from '../../web/rule_words.js';

const week = ['mon', 'tue', 'wed', 'thu', 'fri'];

test('a schedule in words', () => {
  const cases = [
    ['no calendar', null, 'always'],
    [
      'during, weekdays',
      {mode: 'during', days: week, from: '08:00', to: '18:00', action: 'match'},
      'only Mon–Fri 08:00–18:00'
    ],
    [
      'outside, two days apart', {
        mode: 'outside',
        days: ['mon', 'wed'],
        from: '09:00',
        to: '17:00',
        action: 'match'
      },
      'outside Mon, Wed 09:00–17:00'
    ],
    [
      'quiet hours over midnight, every day', {
        mode: 'during',
        days: [...week, 'sat', 'sun'],
        from: '22:00',
        to: '07:00',
        action: 'hold'
      },
      'held during every day 22:00–07:00 (over midnight), sent when it ends'
    ],
  ];
  for (const [name, calendar, words] of cases) {
    assert.equal(scheduleWords(calendar), words, name);
  }
});

test('digest, repeats and limit in words, with durations in their unit', () => {
  const none = {digest_every: 0, repeat_after: 0, limit: 0, limit_window: 0};
  const cases = [
    ['all off', none, 'each at once, the global limit'],
    [
      'all on',
      {digest_every: 3600, repeat_after: 600, limit: 5, limit_window: 5400},
      'digest every 1 h; repeats within 10 min not resent; ' +
          'at most 5 per 90 min'
    ],
    ['a limit in the global window', {...none, limit: 3}, 'at most 3'],
    [
      'counts past 999 with their group separator',
      {...none, limit: 2500, limit_window: 4000},
      'at most 2,500 per 4,000 s'
    ],
  ];
  for (const [name, rule, words] of cases) {
    assert.equal(deliveryWords(rule), words, name);
  }
  assert.deepEqual(
      [45, 120, 86400, 90061].map(duration),
      ['45 s', '2 min', '1 d', '90,061 s']);
});

test('the default rule\'s events after one switch', () => {
  const names = ['DiskFailed', 'VolumeFull', 'BackupFinished'];
  const cases = [
    [
      'all on, one off', [], 'VolumeFull', false,
      ['DiskFailed', 'BackupFinished']
    ],
    [
      'the last one back on is all', ['DiskFailed', 'BackupFinished'],
      'VolumeFull', true, []
    ],
    [
      'one more on keeps the catalog order', ['BackupFinished'], 'DiskFailed',
      true, ['DiskFailed', 'BackupFinished']
    ],
    [
      'the last one off would mean every event', ['VolumeFull'], 'VolumeFull',
      false, null
    ],
    [
      'a stored name the catalog lacks stays while narrowed',
      ['Old', 'DiskFailed'], 'VolumeFull', true,
      ['DiskFailed', 'VolumeFull', 'Old']
    ],
  ];
  for (const [name, events, event, on, after] of cases) {
    assert.deepEqual(eventsAfterSwitch(events, names, event, on), after, name);
  }
});

test('a template error\'s byte offset is the right character', () => {
  const cases = [
    ['plain text', 'Disk {{#x}', 5, 5],
    ['two-byte letters before', 'Ää {{#x}', 5, 3],
    ['a character outside the BMP', '😀 {{#x}', 5, 3],
    ['past the end', 'ab', 9, 2],
  ];
  for (const [name, text, position, index] of cases) {
    assert.equal(charIndexOfByte(text, position), index, name);
  }
});

test(
    'the failure banner: a line per failing destination, else today\'s', () => {
      const clock = (t) => `t${t}`;
      const cases = [
        ['nothing fails', {failing_since: null, last_failure: ''}, []],
        [
          'per destination, each named as the queue names it',
          {
            failing_since: 5,
            last_failure: 'x',
            failing: [
              {destination: 'group ops', since: 5, last_failure: '535 login'},
              {destination: 'target pager', since: 6, last_failure: '503'},
              {
                destination: {target: 'pager'},
                since: 7,
                last_failure: 'timeout'
              },
              {destination: {group: 'ops'}, since: 7, last_failure: '421'},
              {destination: 'group:ops', since: 7, last_failure: '421'},
              {
                destination: 'to a@example.com, b@example.com',
                since: 8,
                last_failure: '451 later'
              },
              {destination: 'to a@example.com', since: 8, last_failure: ''},
              // A group named like the queue's words stays that group.
              {destination: 'group to x', since: 9, last_failure: '550'},
              {destination: '', since: 9, last_failure: '550'},
            ],
          },
          [
            'Group ops: not delivered since t5: 535 login',
            'Target pager: not delivered since t6: 503',
            'Target pager: not delivered since t7: timeout',
            'Group ops: not delivered since t7: 421',
            'Group ops: not delivered since t7: 421',
            'Mail to a@example.com, b@example.com: not delivered since t8: ' +
                '451 later',
            'Mail to a@example.com: not delivered since t8: ',
            'Group to x: not delivered since t9: 550',
            'Mail to a destination: not delivered since t9: 550',
          ],
        ],
        [
          'no failing member',
          {failing_since: 5, last_failure: '535 login'},
          ['Notifications are not being delivered since t5: 535 login'],
        ],
        [
          'an empty failing list and a run',
          {failing_since: 5, last_failure: '535 login', failing: []},
          ['Notifications are not being delivered since t5: 535 login'],
        ],
      ];
      // The page's English catalog, filled in as i18n.js's t() does.
      const english = JSON.parse(readFileSync(
          new URL('../../web/locales/en.json', import.meta.url), 'utf8'));
      const say = (key, params) =>
          english[key].replace(/\{(\w+)\}/g, (_, name) => String(params[name]));
      for (const [name, delivery, lines] of cases) {
        assert.deepEqual(failureLines(delivery, clock, say), lines, name);
      }
    });

test('the preview\'s and the test\'s answers in words', () => {
  assert.equal(
      describeMatch({
        rule: 'ops',
        groups: ['ops'],
        targets: [],
        addresses: ['a@example.com', 'b@example.com'],
        when: 'now',
        at: null,
      }),
      'Rule ops → group ops (a@example.com, b@example.com) → now');
  assert.equal(
      describeMatch({rule: 'night', groups: [], when: 'suppressed', at: null}),
      'Rule night → nobody → not sent: a repeat of one sent shortly before');
  assert.match(
      describeMatch({rule: 'd', groups: ['g'], when: 'digest', at: 1766498520}),
      /→ in the digest at .*\d/);
  // Sent or not is told by the reply or the error the device gives.
  assert.deepEqual(
      describeTestResults({
        results: [
          {group: 'ops', addresses: ['a@example.com'], reply: '250 2.0.0 Ok'},
          {group: 'night', addresses: [], err_msg: '535 5.7.8 refused'},
          {group: 'day', reply: 'sent'},
        ]
      }),
      [
        'group ops (a@example.com): sent: 250 2.0.0 Ok',
        'group night: not sent: 535 5.7.8 refused',
        'group day: sent',
      ]);
  assert.deepEqual(
      parseFields('percent=95\n\nname=a=b'),
      {fields: {percent: '95', name: 'a=b'}, faulty: null});
  assert.deepEqual(parseFields('percent'), {fields: null, faulty: 'percent'});
});

test('a wall-clock time typed in the device\'s zone as a moment', async () => {
  const {momentInZone, setDeviceZone} = await import('../../web/format.js');
  const cases = [
    ['Berlin, winter', 'Europe/Berlin', '2026-12-24T18:30', '2026-12-24T17:30:00Z'],
    ['Berlin, summer', 'Europe/Berlin', '2026-07-01T12:00', '2026-07-01T10:00:00Z'],
    ['Tokyo, no DST', 'Asia/Tokyo', '2026-03-29T02:30', '2026-03-28T17:30:00Z'],
    // The hour that does not exist in spring is taken an hour later.
    ['Berlin, spring gap', 'Europe/Berlin', '2026-03-29T02:30', '2026-03-29T01:30:00Z'],
    ['not a time', 'UTC', 'tomorrow', null],
  ];
  for (const [name, zone, typed, expected] of cases) {
    setDeviceZone(zone);
    const seconds = momentInZone(typed);
    if (expected === null) {
      assert.ok(Number.isNaN(seconds), name);
    } else {
      assert.equal(seconds, Date.parse(expected) / 1000, name);
    }
  }
  setDeviceZone(undefined);
});
