// Field rules of the mail settings form.
//
// They mirror the device's parameter validator, so a value the form accepts
// is one the device accepts: the same limits, counted in UTF-8 bytes, the
// same forbidden characters and the same address form. A rule answers null
// when the value passes, else {text, early}: an early fault (too long, a
// forbidden character) is shown while typing, the others once the field has
// been left, so a half-typed address is not called wrong.

import {formatDuration, formatNumber} from './format.js';
import {t} from './i18n.js';

const encoder = new TextEncoder();
const byteLength = (text) => encoder.encode(text).length;
const hasControl = (text) => /[\u0000-\u001f\u007f]/.test(text);

// Dotted-quad IPv4 as inet_pton reads it: four decimal parts of 0 to 255,
// no leading zeros.
function isIPv4(text) {
  const parts = text.split('.');
  return parts.length === 4 &&
      parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
}

// IPv6 as inet_pton reads it: eight groups of 1 to 4 hex digits, one "::"
// standing for one or more zero groups, optionally ending in an IPv4 part.
function isIPv6(text) {
  const halves = text.split('::');
  if (halves.length > 2) return false;
  const groupsOf = (half) => (half === '' ? [] : half.split(':'));
  const head = groupsOf(halves[0]);
  const tail = halves.length === 2 ? groupsOf(halves[1]) : [];
  const all = head.concat(tail);
  let count = 0;
  for (let i = 0; i < all.length; ++i) {
    const group = all[i];
    if (i === all.length - 1 && group.includes('.')) {
      if (!isIPv4(group)) return false;
      count += 2;
    } else if (/^[0-9A-Fa-f]{1,4}$/.test(group)) {
      count += 1;
    } else {
      return false;
    }
  }
  return halves.length === 2 ? count < 8 : count === 8;
}

const kAtext = /^[A-Za-z0-9!#$%&'*+\-/=?^_`{|}~]+$/;

function isDotAtom(text) {
  return text !== '' && text.split('.').every((atom) => kAtext.test(atom));
}

function isLabel(label) {
  return label.length >= 1 && label.length <= 63 &&
      /^[A-Za-z0-9-]+$/.test(label) && !label.startsWith('-') &&
      !label.endsWith('-');
}

function isHostDomain(domain) {
  if (domain === '' || domain.length > 253) return false;
  const labels = domain.split('.');
  return labels.length >= 2 && labels.every(isLabel);
}

function isAddressLiteral(domain) {
  if (domain.length < 3 || !domain.startsWith('[') || !domain.endsWith(']')) {
    return false;
  }
  const inner = domain.slice(1, -1);
  return inner.startsWith('IPv6:') ? isIPv6(inner.slice(5)) : isIPv4(inner);
}

// local-part "@" domain, as the device's address check accepts it.
export function isEMail(address) {
  if (byteLength(address) > 254) return false;
  const at = address.lastIndexOf('@');
  if (at < 0) return false;
  const local = address.slice(0, at);
  const domain = address.slice(at + 1);
  if (byteLength(local) > 64 || !isDotAtom(local)) return false;
  return isHostDomain(domain) || isAddressLiteral(domain);
}

const early = (text) => ({text, early: true});
const late = (text) => ({text, early: false});
const tooLong = (text, max) => {
  const bytes = byteLength(text);
  return bytes > max ?
      early(t('check.too-long',
              {max: formatNumber(max), bytes: formatNumber(bytes)})) :
      null;
};
const noControl = (text) =>
    hasControl(text) ? early(t('check.control')) : null;
const address = (text, max) => tooLong(text, max) ||
    (isEMail(text) ? null : late(t('check.address')));

// The name a mail server is greeted with: a fully qualified host name, or
// an address literal.
export function isHeloName(name) {
  return isHostDomain(name) || isAddressLiteral(name);
}

// A whole number of `min` to `max`, typed as digits.
const wholeNumber = (min, max) => (v) => {
  if (/^[0-9]{1,9}$/.test(v) && Number(v) >= min && Number(v) <= max) {
    return null;
  }
  // Written as the help texts write these bounds (ports, seconds): plain
  // digits.
  const text = t('check.whole-number', {min, max});
  return v === '' ? late(text) : early(text);
};

// A length of time of `min` to `max` seconds, typed with its unit
// (duration_field.js gives the seconds).
const wholeDuration = (min, max) => (v) => {
  if (/^[0-9]{1,12}$/.test(v) && Number(v) >= min && Number(v) <= max) {
    return null;
  }
  const text = t('check.duration',
                 {min: formatDuration(min), max: formatDuration(max)});
  return v === '' ? late(text) : early(text);
};

export const rules = {
  server: (v) => (v === '' ? late(t('check.server')) : null) ||
      tooLong(v, 255) || noControl(v),
  port: (v) => {
    if (/^[0-9]{1,5}$/.test(v) && Number(v) >= 1 && Number(v) <= 65535)
      return null;
    const text = t('check.port');
    return v === '' ? late(text) : early(text);
  },
  mail1: (v) =>
      (v === '' ? late(t('check.mail1')) : null) ||
      address(v, 512),
  mail2: (v) => (v === '' ? null : address(v, 512)),
  subjectPrefix: (v) => tooLong(v, 128) || noControl(v),
  senderName: (v) => tooLong(v, 256) ||
      (/[=?"\\]/.test(v) ? early(t('check.sender-name')) : null) ||
      noControl(v),
  senderMail: (v) => (v === '' ? null : address(v, 512)),
  user: (v) => (v === '' ? late(t('check.user')) : null) ||
      tooLong(v, 256) || noControl(v),
  pass: (v) =>
      (v === '' ? late(t('check.pass')) : null) || tooLong(v, 256),
  heloName: (v) => (v === '' ? null : tooLong(v, 255)) ||
      (v === '' || isHeloName(v) ?
           null :
           late(t('check.helo-name'))),
  connectTimeout: wholeNumber(1, 300),
  sendTimeout: wholeNumber(1, 3600),
  dataTimeout: wholeNumber(10, 3600),
  smtpIdle: wholeDuration(1, 3600),
  retryFirst: wholeDuration(1, 86400),
  retryMax: wholeDuration(1, 604800),
  giveUp: wholeDuration(1, 2592000),
  limit: wholeNumber(1, 10000),
  limitWindow: wholeDuration(1, 604800),
  keep: wholeDuration(60, 157680000),
  backupServer: (v) => (v.trim() === '' ? null : tooLong(v.trim(), 253)) ||
      (v.trim() === '' || /^[A-Za-z0-9.:-]+$/.test(v.trim()) ?
           null :
           late(t('mailTransport.backup.serverError'))),
  backupPort: wholeNumber(1, 65535),
};
