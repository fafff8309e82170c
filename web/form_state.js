// The settings form's shared state: what was last loaded, and what the
// administrator has done since. It is the one place the form's modules
// share; each of them reads and sets it here, and keeps nothing of another
// module's.

export const state = {
  loaded: null,     // the last Conf/get answer
  transport: null,  // the last Transport/get answer; null without the API
  oauthOff: false,  // the administrator asked to switch OAuth off
  busy: false,
  leaving: false,   // the page reloads in another language, edits kept
  left: new Set(),  // fields the administrator has left once
  clean: '',        // the form as loaded, to tell unsaved edits
};

// True while the stored OAuth login stays on at the next save.
export function oauthActive() {
  return Boolean(state.loaded && state.loaded.enable_oauth && !state.oauthOff);
}
