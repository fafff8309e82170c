// The mute: a control that silences everything but critical for 1 h, 2 h,
// 8 h or until a chosen time, holding or dropping what comes meanwhile
// (Rules/mute), and while muted a banner at the top of the page with the
// end time and "End now" (Rules/unmute). The banner goes when the mute
// ends, at its end time too.

import {callApi} from './api.js';
import {formatMoment, momentInZone} from './format.js';
import {t} from './i18n.js';
import {book, guarded, kRulesApi, loadRules, reasonOf} from './rule_book.js';
import {joinSentences} from './wording.js';

const $ = (id) => document.getElementById(id);

let endTimer = null;

export function muteWords(mute) {
  return t(mute.drop ? 'mute.banner.drop' : 'mute.banner.hold',
           {time: formatMoment(mute.until)});
}

function setStatus(text, kind = '') {
  const status = $('mute-status');
  status.textContent = text;
  status.className = 'message' + (kind ? ` ${kind}` : '');
}

export function renderMute() {
  $('mute').hidden = !book.available;
  const mute = book.available ? book.mute : null;
  const now = Date.now() / 1000;
  const active = Boolean(mute && mute.until > now);
  $('mute-banner').hidden = !active;
  $('mute-banner-text').textContent = active ? muteWords(mute) : '';
  clearTimeout(endTimer);
  endTimer = null;
  if (active) {
    // Past its end the device no longer holds anything back; a timer
    // reads the rules again then (bounded: setTimeout's longest wait).
    const wait = Math.min((mute.until - now) * 1000 + 1000, 0x7fffffff);
    endTimer = setTimeout(guarded(loadRules), wait);
  }
}

// The end of the chosen mute in seconds since 1970, or null after marking
// the time field.
function chosenEnd() {
  const choice = $('mute-for').value;
  if (choice !== 'until') return Math.floor(Date.now() / 1000) + Number(choice);
  const input = $('mute-until');
  // Typed as the device's wall clock, the zone every moment here is in.
  const end = momentInZone(input.value);
  let fault = '';
  if (Number.isNaN(end))
    fault = t('mute.until.error.empty');
  else if (end <= Date.now() / 1000)
    fault = t('mute.until.error.past');
  $('mute-until-error').textContent = fault;
  if (fault) {
    input.setAttribute('aria-invalid', 'true');
    input.focus();
    return null;
  }
  input.removeAttribute('aria-invalid');
  return Math.floor(end);
}

async function mute() {
  const until = chosenEnd();
  if (until === null) return;
  const drop =
      $('mute-form').querySelector('input[name="mute-drop"]:checked').value ===
      'drop';
  const answer = await callApi(kRulesApi, 'mute', {until, drop});
  if (!answer.ok) {
    setStatus(t('mute.not-silenced') + reasonOf(answer), 'error');
    return;
  }
  await loadRules();
  setStatus(t('mute.silenced'), 'ok');
}

async function unmute() {
  const dropped = Boolean(book.mute && book.mute.drop);
  const answer = await callApi(kRulesApi, 'unmute', {});
  if (!answer.ok) {
    $('mute-banner-text').textContent =
        joinSentences(
            [muteWords(book.mute), t('mute.not-ended') + reasonOf(answer)]);
    return;
  }
  await loadRules();
  setStatus(
      t(dropped ? 'mute.ended.drop' : 'mute.ended.hold'),
      'ok');
  $('mute-for').focus();
}

export function startMute() {
  $('mute-for').addEventListener('change', () => {
    $('mute-until-row').hidden = $('mute-for').value !== 'until';
  });
  $('mute-form').addEventListener('submit', (event) => {
    event.preventDefault();
    guarded(mute)();
  });
  $('mute-end').addEventListener('click', guarded(unmute));
}
