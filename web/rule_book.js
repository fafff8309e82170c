// The device's events, recipient groups, rules and mute as it last answered
// them, shared by the page's Rules, Groups, per-event and mute sections.
//
// Each section reads `book` and calls the load functions below after a
// change of its own; every load announces "nivo:book-changed" on `document`
// (detail {what: "groups" | "rules" | "all"}) so that the others redraw.
// `book.available` is false where the device has no rules API (an older
// delivery module): the sections then stay hidden.

import {announce, callApi, SessionEnded} from './api.js';
import {t} from './i18n.js';

export const kEventsApi = 'NIVO.Core.Notification.Events';
export const kGroupsApi = 'NIVO.Core.Notification.Groups';
export const kRulesApi = 'NIVO.Core.Notification.Rules';

// Most severe first; a rule's minimum takes its own and those before it.
export const kSeverities = ['critical', 'error', 'warning', 'notice', 'info'];
export const kDefaultName = 'default';
export const kStale = 4602;

export const book = {
  available: false,
  events: [],  // [{name, severity, description, fields}]
  groups: [],  // [{name, addresses}]
  groupsRevision: null,
  rules: [],
  rulesRevision: null,
  mute: null,  // null or {until, drop}
};

// A rule with every member of the contract, the missing ones as the device
// takes them.
export function completeRule(rule) {
  return {
    name: '',
    enabled: true,
    min_severity: 'notice',
    events: [],
    fields: [],
    calendar: null,
    groups: [],
    targets: [],
    fallback: null,
    fallback_after: 600,
    digest_every: 0,
    repeat_after: 0,
    limit: 0,
    limit_window: 0,
    subject_template: '',
    body_template: '',
    ...rule,
  };
}

export const groupByName = (name) => book.groups.find((g) => g.name === name);
export const ruleByName = (name) => book.rules.find((r) => r.name === name);

// Resolves to the failed answer, or null once `book` holds the groups.
export async function loadGroups() {
  const answer = await callApi(kGroupsApi, 'list', {});
  if (!answer.ok) return answer;
  book.groups = Array.isArray(answer.data.groups) ? answer.data.groups : [];
  book.groupsRevision = answer.data.revision ?? null;
  announce('nivo:book-changed', {what: 'groups'});
  return null;
}

// As loadGroups(), for the rules and the mute.
export async function loadRules() {
  const answer = await callApi(kRulesApi, 'list', {});
  if (!answer.ok) return answer;
  book.rules = (Array.isArray(answer.data.rules) ? answer.data.rules : [])
                   .map(completeRule);
  book.rulesRevision = answer.data.revision ?? null;
  book.mute = answer.data.mute || null;
  announce('nivo:book-changed', {what: 'rules'});
  return null;
}

// Reads everything; resolves to false where the device has no rules API or
// cannot answer.
export async function loadBook() {
  const [events, groups, rules] = await Promise.all([
    callApi(kEventsApi, 'list', {}),
    callApi(kGroupsApi, 'list', {}),
    callApi(kRulesApi, 'list', {}),
  ]);
  book.available = events.ok && groups.ok && rules.ok;
  if (!book.available) {
    announce('nivo:book-changed', {what: 'all'});
    return false;
  }
  book.events = Array.isArray(events.data.events) ? events.data.events : [];
  book.groups = Array.isArray(groups.data.groups) ? groups.data.groups : [];
  book.groupsRevision = groups.data.revision ?? null;
  book.rules = (Array.isArray(rules.data.rules) ? rules.data.rules : [])
                   .map(completeRule);
  book.rulesRevision = rules.data.revision ?? null;
  book.mute = rules.data.mute || null;
  announce('nivo:book-changed', {what: 'all'});
  return true;
}

// Stores `rule` with the rules' revision as loaded; on success the rules
// are read again. Resolves to the device's answer.
export async function storeRule(rule) {
  const params = {rule};
  if (book.rulesRevision !== null) params.revision = book.rulesRevision;
  const answer = await callApi(kRulesApi, 'set', params);
  if (answer.ok) await loadRules();
  return answer;
}

// The reason a refusal gives, as the end of a sentence.
export function reasonOf(answer) {
  if (answer.code === kStale) {
    return t('book.reason.stale');
  }
  if (answer.code === 0) return t('book.reason.unreachable');
  const reason = answer.data && answer.data.reason;
  return reason ? t('book.reason.device', {reason}) :
                  t('book.reason.code', {code: answer.code});
}

// `action` for an event listener: an ended session (the sign-in shows
// already) ends it quietly.
export function guarded(action) {
  return async (...args) => {
    try {
      await action(...args);
    } catch (e) {
      if (!(e instanceof SessionEnded)) throw e;
    }
  };
}
