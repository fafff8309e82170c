// What the page says when a test mail was not sent, and what a switched-off
// OAuth sign-in did with the provider's grant.
//
// The device's text is "<stage> failed: <reason>". The reason starts with
// the server's 3-digit reply code only when the server replied; otherwise it
// says what happened on the way (nothing listens, the name does not resolve,
// no greeting, an untrusted certificate), and the page must not pretend that
// a server said it.

import {t} from './i18n.js';

// The stages the device names, each with its catalog key
// (test.stage.<stage>).
const kStages = new Set(['connect', 'TLS', 'login', 'sender', 'recipient', 'data']);

// What to check, for reasons that come without a server's reply.
const kChecks = [
  [
    /nothing listens|connection refused|refused the connection/i,
    'test.check.refused'
  ],
  [
    /does not resolve|resolve/i,
    'test.check.resolve'
  ],
  [
    /no greeting|never answered|greeting/i,
    'test.check.greeting'
  ],
  [
    /not trusted|certificate/i,
    'test.check.certificate'
  ],
  [
    /timed out|timeout/i,
    'test.check.timeout'
  ],
  [
    /unencrypted|plain login|in clear/i,
    'test.check.plain'
  ],
];

// "a", "a and b", "a, b and c", in the page's language.
export function joinAnd(items) {
  if (items.length < 2) return items.join('');
  return t('list.and', {
    first: items.slice(0, -1).join(t('list.separator')),
    last: items[items.length - 1],
  });
}

// Whole sentences one after the other: a space between them in English,
// none in Japanese or Chinese. Empty ones are left out.
export function joinSentences(sentences) {
  return sentences.filter((s) => s).join(t('list.sentence-gap'));
}

// `text` with what the device or the provider said in brackets after it
// ("... (invalid_grant)"); `text` alone when it said nothing.
export function withReason(text, reason) {
  return reason ? t('list.with-reason', {text, reason}) : text;
}

// `recipients`: the addresses the test mail was sent to. The device sends
// to every recipient the server accepts and names each refused one in the
// reason, so a reason that leaves some of them out means they got the mail.
export function describeSendFailure(errMsg, recipients = []) {
  const text = String(errMsg).trim();
  if (/^busy\b/i.test(text)) {
    return t('test.error.busy');
  }
  const match = /^([A-Za-z]+) failed: ([\s\S]*)$/.exec(text);
  if (!match) return t('test.error.device', {text});
  const [, stage, reason] = match;
  const known = kStages.has(stage);
  if (/^[2-5][0-9]{2}(?![0-9])/.test(reason)) {
    const said = reason.toLowerCase();
    const got = stage === 'recipient' ?
        recipients.filter((to) => !said.includes(to.toLowerCase())) :
        [];
    if (got.length && got.length < recipients.length) {
      return t('test.error.partly', {recipients: joinAnd(got), reason});
    }
    return known ?
        t('test.error.server.stage', {where: t(`test.stage.${stage}`), reason}) :
        t('test.error.server', {reason});
  }
  const sentence = reason.charAt(0).toUpperCase() + reason.slice(1);
  let line = joinSentences([
    known ? t('test.error.stage', {where: t(`test.stage.${stage}`)}) :
            t('test.error.plain'),
    sentence + (/[.!?]$/.test(sentence) ? '' : '.'),
  ]);
  if (!/\bcheck\b|\badd your\b/i.test(reason)) {
    const check = kChecks.find(([pattern]) => pattern.test(reason));
    if (check) line = joinSentences([line, t(check[1])]);
  }
  return line;
}

// The OAuth API's answer to a sign-out: "revoked" true when the provider
// took the token back; "revoke_at" where the administrator withdraws a
// grant the device could not give back, with "revoke_error" saying why
// when it tried.
export function describeSignOut(data) {
  if (!data.revoke_at) {
    return t(data.revoked ? 'oauth.signed-out.revoked' : 'oauth.signed-out');
  }
  return joinSentences([
    t('oauth.signed-out.removed'),
    ...(data.revoke_error ?
            [t('oauth.signed-out.kept', {error: data.revoke_error})] :
            []),
    t('oauth.signed-out.withdraw', {address: data.revoke_at}),
  ]);
}
