// The page's catalogs (web/locales/*.json) against each other and against
// the page: every language has every key of English and no other, with the
// same {placeholders}; a text that depends on a number has the plural forms
// its language needs (Intl.PluralRules); every key the page names (t('…')
// in web/*.js, data-i18n and data-i18n-attr in index.html) is in English.
// Plain Node, no browser.
//
// Run: `ctest -R browser.catalogs`, or here: node --test catalogs.test.mjs

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(process.env.NIVO_SOURCE_DIR || path.join(here, '../..'), 'web');
const kTags = ['en', 'de', 'fr', 'ja', 'zh-CN'];
const catalogs = Object.fromEntries(kTags.map((tag) => [
  tag,
  JSON.parse(fs.readFileSync(path.join(web, 'locales', `${tag}.json`), 'utf8')),
]));
const english = catalogs.en;

const placeholders = (text) =>
    [...new Set([...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]))].sort();

// The forms of a value: [[form, text]], a plain string as the one form "".
const forms = (value) =>
    typeof value === 'string' ? [['', value]] : Object.entries(value);

test('each catalog is a flat object of texts, sorted by key', () => {
  for (const tag of kTags) {
    const keys = Object.keys(catalogs[tag]);
    assert.deepEqual(keys, [...keys].sort(), `${tag}: keys out of order`);
    for (const [key, value] of Object.entries(catalogs[tag])) {
      const ok = typeof value === 'string' ||
          (value !== null && typeof value === 'object' && !Array.isArray(value) &&
           Object.values(value).every((v) => typeof v === 'string'));
      assert.ok(ok, `${tag} ${key}: neither a text nor plural forms`);
    }
  }
});

test('every language has exactly English keys, with its placeholders', () => {
  for (const tag of kTags.slice(1)) {
    const catalog = catalogs[tag];
    const missing = Object.keys(english).filter((k) => !(k in catalog));
    const extra = Object.keys(catalog).filter((k) => !(k in english));
    assert.deepEqual(missing, [], `${tag}: keys missing`);
    assert.deepEqual(extra, [], `${tag}: keys English lacks`);
    for (const [key, value] of Object.entries(english)) {
      // English's "other" form holds every placeholder a plural text has.
      const wanted = placeholders(forms(value).at(-1)[1]);
      for (const [form, text] of forms(catalog[key])) {
        assert.deepEqual(
            placeholders(text), wanted, `${tag} ${key} ${form}: placeholders`);
      }
      assert.equal(
          typeof catalog[key], typeof value, `${tag} ${key}: plural or not`);
    }
  }
});

test('plural texts have the forms their language needs, and only those', () => {
  for (const tag of kTags) {
    const needed = new Intl.PluralRules(tag).resolvedOptions().pluralCategories;
    for (const [key, value] of Object.entries(catalogs[tag])) {
      if (typeof value === 'string') continue;
      const present = Object.keys(value);
      assert.deepEqual(
          present.filter((f) => !needed.includes(f)), [],
          `${tag} ${key}: forms ${tag} does not have`);
      assert.deepEqual(
          needed.filter((f) => !present.includes(f)), [],
          `${tag} ${key}: forms missing`);
    }
  }
});

// Every key the page names, as [file, key or RegExp] (a key built from a
// template literal must match at least one key).
function keysUsed() {
  const used = [];
  for (const file of fs.readdirSync(web).filter((f) => f.endsWith('.js'))) {
    const text = fs.readFileSync(path.join(web, file), 'utf8');
    for (const m of text.matchAll(/\bt\(\s*'([^']+)'/g)) used.push([file, m[1]]);
    for (const m of text.matchAll(/\bt\(\s*`([^`]+)`/g)) {
      const pattern = m[1].split(/\$\{[^}]*\}/).map(
          (part) => part.replace(/[.*+?^$()|[\]\\]/g, '\\$&'));
      used.push([file, new RegExp(`^${pattern.join('[^.]+')}$`)]);
    }
  }
  const html = fs.readFileSync(path.join(web, 'index.html'), 'utf8');
  for (const m of html.matchAll(/data-i18n="([^"]+)"/g)) {
    used.push(['index.html', m[1]]);
  }
  for (const m of html.matchAll(/data-i18n-attr="([^"]+)"/g)) {
    for (const pair of m[1].split(';')) {
      used.push(['index.html', pair.split(':')[1].trim()]);
    }
  }
  return used;
}

test('every key the page names is in the English catalog', () => {
  const used = keysUsed();
  assert.ok(used.length > 0, 'no key found: the scan is broken');
  const unknown = used.filter(
      ([, key]) => typeof key === 'string' ?
          !(key in english) :
          !Object.keys(english).some((k) => key.test(k)));
  assert.deepEqual(unknown.map(([f, k]) => `${f}: ${k}`), []);
});

test('the scan finds a key in each way the page names one', () => {
  // A broken pattern would pass the test above by finding nothing.
  const used = keysUsed().map(([, key]) => String(key));
  for (const sample of ['mail.server.label', 'rules.table.label',
                        'session.ended', '/^presets\\.[^.]+\\.help$/']) {
    assert.ok(used.includes(sample), sample);
  }
});

// Texts a reader meets that are written into the code instead of a catalog:
// [file, line, text]. In the scripts: a letter-bearing literal given as an
// element's text, or as its aria-label, title, placeholder or alt (an
// address such as "https://ntfy.sh" is an example, not a text); in
// index.html: text right inside an element without data-i18n, and those
// attributes without data-i18n-attr for them. i18n.js writes the catalogs'
// texts and is not read.
function literalTexts(dir = web) {
  const found = [];
  const kAttributes = 'aria-label|aria-description|title|placeholder|alt';
  const isText = (literal) => {
    const words = literal.replace(/\$\{[^}]*\}/g, '');
    return /\p{L}/u.test(words) && !/^(https?:\/\/|mailto:)/.test(words);
  };
  const quoted = String.raw`('(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|\`(?:[^\`\\]|\\.)*\`)`;
  const patterns = [
    new RegExp(String.raw`\.(?:textContent|innerText|innerHTML|ariaLabel|title|placeholder|alt)\s*[+]?=\s*${quoted}`, 'g'),
    new RegExp(String.raw`\b(?:textContent|innerText|ariaLabel|title|placeholder|alt)\s*:\s*${quoted}`, 'g'),
    new RegExp(String.raw`setAttribute\(\s*'(?:${kAttributes})'\s*,\s*${quoted}`, 'g'),
  ];
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.js'))) {
    if (file === 'i18n.js') continue;
    const text = fs.readFileSync(path.join(dir, file), 'utf8');
    for (const pattern of patterns) {
      for (const m of text.matchAll(pattern)) {
        const literal = m[1].slice(1, -1);
        if (!isText(literal)) continue;
        found.push([file, text.slice(0, m.index).split('\n').length, literal]);
      }
    }
  }
  const html = fs.readFileSync(path.join(dir, 'index.html'), 'utf8');
  const lineOf = (index) => html.slice(0, index).split('\n').length;
  // Without JavaScript no catalog can be read: the one English line there.
  const page = html.replace(/<noscript>[\s\S]*?<\/noscript>/g,
                            (whole) => whole.replace(/[^\n]/g, ' '));
  for (const m of page.matchAll(/<([a-z][a-z0-9]*)((?:[^>"]|"[^"]*")*)>([^<]*)/g)) {
    const [, tag, attributes, inner] = m;
    if (['script', 'style', 'code'].includes(tag)) continue;
    if (isText(inner.trim()) && !/\sdata-i18n="/.test(attributes)) {
      found.push(['index.html', lineOf(m.index), inner.trim()]);
    }
    const translated = (/\sdata-i18n-attr="([^"]*)"/.exec(attributes) || [, ''])[1]
                           .split(';').map((pair) => pair.split(':')[0].trim());
    for (const a of attributes.matchAll(new RegExp(String.raw`\s(${kAttributes})="([^"]*)"`, 'g'))) {
      if (isText(a[2]) && !translated.includes(a[1])) {
        found.push(['index.html', lineOf(m.index), `${a[1]}="${a[2]}"`]);
      }
    }
  }
  return found;
}

test('no text a reader meets is written into the code', () => {
  assert.deepEqual(
      literalTexts().map(([file, line, text]) => `${file}:${line}: ${text}`), []);
});

test('the literal scan finds a text in each way the code could give one', () => {
  // A broken pattern would pass the test above by finding nothing.
  const fixture = [
    `node.textContent = 'Keep it';`,
    `make('button', {textContent: \`Remove \${name}\`});`,
    `node.setAttribute('aria-label', "Close");`,
    `input.placeholder = 'https://ntfy.sh';`,
    `node.textContent = \`\${a}: \${b}\`;`,
  ].join('\n');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'literal-scan-'));
  fs.writeFileSync(path.join(dir, 'fixture.js'), fixture);
  fs.writeFileSync(
      path.join(dir, 'index.html'),
      '<p data-i18n="a">Fine</p>\n<p>Left in English</p>\n' +
          '<input aria-label="Name" data-i18n-attr="placeholder:b">\n' +
          '<noscript><p>Needs JavaScript</p></noscript>\n');
  const found = literalTexts(dir).map(([file, line, text]) => `${file}:${line}: ${text}`);
  fs.rmSync(dir, {recursive: true});
  assert.deepEqual(found, [
    'fixture.js:1: Keep it',
    'fixture.js:2: Remove ${name}',
    'fixture.js:3: Close',
    'index.html:2: Left in English',
    'index.html:3: aria-label="Name"',
  ]);
});
