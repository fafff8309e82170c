// The sections of the page about where notifications go: Recipient groups,
// Rules (with the preview), the default rule's per-event switches and the
// mute. They show while an administrator is signed in ("nivo:signed-in"
// until "nivo:signed-out", api.js) and the device has the rules API, and
// are drawn anew from rule_book.js whenever it changes.

import {session} from './api.js';
import {renderEventSwitches, startEventSwitches} from './event_switches.js';
import {renderGroups, startGroups} from './groups.js';
import {renderMute, startMute} from './mute_banner.js';
import {renderRules, startRules} from './notify_rules.js';
import {renderPreviewChoices, startPreview} from './route_preview.js';
import {book, guarded, loadBook} from './rule_book.js';
import {startRuleDialog} from './rule_dialog.js';
import {startTargets} from './targets.js';

function render({what}) {
  if (what !== 'rules') renderGroups();
  if (what !== 'groups') {
    renderRules();
    renderEventSwitches();
    renderMute();
  }
  if (what === 'all') renderPreviewChoices();
}

function leave() {
  book.available = false;
  render({what: 'all'});
  for (const dialog of document.querySelectorAll('#rule-dialog, #confirm')) {
    if (dialog.open) dialog.close();
  }
}

startGroups();
startRules();
startRuleDialog();
startPreview();
startEventSwitches();
startMute();
startTargets();
document.addEventListener('nivo:book-changed', (event) => render(event.detail));
document.addEventListener('nivo:signed-in', guarded(loadBook));
document.addEventListener('nivo:signed-out', leave);
if (session.csrf) guarded(loadBook)();
