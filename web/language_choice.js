// The language selector in the page's header: each language under its own
// name; a choice is remembered and the page reloads in it, keeping what was
// typed (form_keep.js). A typed password or secret cannot be kept, so the
// switch asks first when one is.

import {confirmAction} from './confirm_dialog.js';
import {keepTyped, restoreTyped, typedSecrets} from './form_keep.js';
import {state} from './form_state.js';
import {kLanguages, language, rememberLanguage, t} from './i18n.js';

const select = document.getElementById('language');

for (const {tag, name} of kLanguages) {
  const option = new Option(name, tag, false, tag === language);
  option.lang = tag;
  select.append(option);
}

select.addEventListener('change', async () => {
  const tag = select.value;
  if (typedSecrets() &&
      !(await confirmAction(
          t('language.secret.title'), t('language.secret.text'),
          t('language.secret.confirm')))) {
    select.value = language;
    return;
  }
  keepTyped();
  rememberLanguage(tag);
  // The unsaved edits are kept, so leaving need not ask (app.js).
  state.leaving = true;
  window.location.reload();
});

document.addEventListener('nivo:signed-in', restoreTyped);
