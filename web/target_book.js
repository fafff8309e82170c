// The device's targets as Targets/list last answered them, shared by the
// Targets section and the rule dialog. Every load announces
// "nivo:targets-changed" on `document`. `targetBook.available` is false
// where the device has no Targets API: the section then stays hidden.

import {announce, callApi} from './api.js';
import {kTargetsApi} from './target_kinds.js';

export const targetBook = {
  available: false,
  // [{name, kind, enabled, settings, secrets_set, health}]
  targets: [],
  revision: null,
};

export const targetByName = (name) =>
    targetBook.targets.find((t) => t.name === name);

// Takes a list answer's data (list, set and remove all answer it).
export function takeTargets(data) {
  targetBook.available = true;
  targetBook.targets = Array.isArray(data && data.targets) ? data.targets : [];
  targetBook.revision = (data && data.revision) ?? null;
  announce('nivo:targets-changed');
}

// Resolves to the failed answer, or null once `targetBook` holds the list.
export async function loadTargets() {
  const answer = await callApi(kTargetsApi, 'list', {});
  if (!answer.ok) {
    targetBook.available = false;
    targetBook.targets = [];
    announce('nivo:targets-changed');
    return answer;
  }
  takeTargets(answer.data);
  return null;
}

// Calls `method` with the revision as loaded; a success answers the list,
// which is taken at once. Resolves to the device's answer.
export async function changeTargets(method, params) {
  const given = {...params};
  if (targetBook.revision !== null) given.revision = targetBook.revision;
  const answer = await callApi(kTargetsApi, method, given);
  if (answer.ok) takeTargets(answer.data);
  return answer;
}
