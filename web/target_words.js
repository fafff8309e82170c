// The Targets section's wording: a refusal's reason, a target's health,
// and the one element builder its files share.

import {formatMoment} from './format.js';
import {t} from './i18n.js';

// The reason a failed answer gives, as the end of a sentence (": ...").
export function reasonWords(answer) {
  if (answer.code === 4602) return t('targets.reason.stale');
  if (answer.code === 0) return t('targets.reason.unreachable');
  const data = answer.data || {};
  const reason = data.reason || data.err_msg;
  return reason ? t('targets.reason.device', {reason}) :
                  t('targets.reason.code', {code: answer.code});
}

// What the queue's deliveries to a target last showed (Targets/list's
// `health`: last_success, failing_since in unix seconds, last_reply).
export function healthWords(health) {
  if (health && health.failing_since != null) {
    const when = formatMoment(health.failing_since);
    return {
      kind: 'error',
      text: health.last_reply ?
          t('targets.health.failing', {when, reply: health.last_reply}) :
          t('targets.health.failingNoReply', {when}),
    };
  }
  if (health && health.last_success != null) {
    return {
      kind: 'ok',
      text: t('targets.health.sent', {when: formatMoment(health.last_success)}),
    };
  }
  return {kind: '', text: t('targets.health.none')};
}
