// The page's texts, in the administrator's language.
//
// One catalog per language in locales/<tag>.json. Keys name the place a text
// belongs to ("targets.test.button"), never an English sentence. A value is a
// string with {name} placeholders, or, for a text that depends on a number, an
// object of plural forms ({"one": "...", "other": "..."}) chosen with
// Intl.PluralRules from the `count` parameter. A key missing from the chosen
// catalog falls back to English; a key missing from English shows the key, so
// a test can find it.
//
// Static texts in index.html carry data-i18n="key" (the element's text) or
// data-i18n-attr="attribute:key;attribute:key" (placeholder, aria-label,
// title); applyTranslations() fills both, once here before any other module
// of the page runs, and again for what a module draws later.
//
// Outside a browser (the wording tests in plain Node) the language is English
// and the catalogs are read from the files beside this module.

export const kLanguages = [
  {tag: 'en', name: 'English'},
  {tag: 'de', name: 'Deutsch'},
  {tag: 'fr', name: 'Français'},
  {tag: 'ja', name: '日本語'},
  {tag: 'zh-CN', name: '简体中文'},
];

const kStoredChoice = 'nivo.language';

function supported(tag) {
  if (!tag) return null;
  const exact = kLanguages.find((l) => l.tag.toLowerCase() === tag.toLowerCase());
  if (exact) return exact.tag;
  const base = tag.split('-')[0].toLowerCase();
  if (base === 'zh') return 'zh-CN';
  const same = kLanguages.find((l) => l.tag === base);
  return same ? same.tag : null;
}

const inBrowser = typeof document !== 'undefined';

function chosenLanguage() {
  if (!inBrowser) return 'en';
  let stored = null;
  try {
    stored = localStorage.getItem(kStoredChoice);
  } catch (e) {
    // Storage may be refused (private mode); the browser's choice stands.
  }
  const wanted = [stored, ...(navigator.languages || [navigator.language])];
  for (const tag of wanted) {
    const found = supported(tag);
    if (found) return found;
  }
  return 'en';
}

async function loadCatalog(tag) {
  if (!inBrowser) {
    const fs = await import('node:fs');
    return JSON.parse(
        fs.readFileSync(new URL(`locales/${tag}.json`, import.meta.url)));
  }
  try {
    const answer = await fetch(`locales/${tag}.json`, {cache: 'no-cache'});
    if (!answer.ok) return {};
    return await answer.json();
  } catch (e) {
    return {};
  }
}

export const language = chosenLanguage();
const english = await loadCatalog('en');
const chosen = language === 'en' ? english : await loadCatalog(language);
const plurals = new Intl.PluralRules(language);

function lookUp(key) {
  if (Object.prototype.hasOwnProperty.call(chosen, key)) return chosen[key];
  if (Object.prototype.hasOwnProperty.call(english, key)) return english[key];
  return null;
}

// The text for `key` with its {placeholders} filled from `params`.
export function t(key, params = {}) {
  let text = lookUp(key);
  if (text === null) return key;
  if (typeof text === 'object') {
    const form = plurals.select(Number(params.count ?? 0));
    text = text[form] ?? text.other ?? '';
  }
  return text.replace(/\{(\w+)\}/g, (whole, name) =>
      Object.prototype.hasOwnProperty.call(params, name) ? String(params[name]) :
                                                           whole);
}

// Fills the data-i18n and data-i18n-attr texts under `root`.
export function applyTranslations(root = document) {
  for (const node of root.querySelectorAll('[data-i18n]')) {
    node.textContent = t(node.dataset.i18n);
  }
  for (const node of root.querySelectorAll('[data-i18n-attr]')) {
    for (const pair of node.dataset.i18nAttr.split(';')) {
      const [attribute, key] = pair.split(':').map((s) => s.trim());
      if (attribute && key) node.setAttribute(attribute, t(key));
    }
  }
}

if (inBrowser) {
  document.documentElement.lang = language;
  applyTranslations();
}

// Remembers the administrator's choice; the page reloads in that language
// (the caller keeps what was typed, see form_state.js).
export function rememberLanguage(tag) {
  try {
    localStorage.setItem(kStoredChoice, tag);
  } catch (e) {
    // Without storage the choice lasts for this page only.
  }
}
