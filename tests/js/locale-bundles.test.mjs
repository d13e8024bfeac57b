// The shipped locale bundles cover every key the main page uses, in both languages,
// and the German bundle says what the markup says.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const read = (p) => fs.readFileSync(path.join(root, p), 'utf8');
const html = read('frontend/src/index.html');
const bundles = { de: JSON.parse(read('locales/de.json')), en: JSON.parse(read('locales/en.json')) };

function flatKeys(node, prefix = '', out = new Map()) {
  for (const [name, value] of Object.entries(node)) {
    if (!prefix && name === 'meta') continue;
    const key = prefix ? `${prefix}.${name}` : name;
    if (typeof value === 'string') out.set(key, value);
    else if (value && typeof value === 'object' && !Array.isArray(value)) flatKeys(value, key, out);
  }
  return out;
}

const decode = (text) =>
  text.replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"');

describe('locale bundles', () => {
  const de = flatKeys(bundles.de);
  const en = flatKeys(bundles.en);

  it('both bundles hold the same keys and describe themselves', () => {
    assert.deepEqual([...en.keys()].sort(), [...de.keys()].sort());
    assert.equal(bundles.de.meta.code, 'de');
    assert.equal(bundles.en.meta.code, 'en');
  });

  it('every key of the markup is in the bundles', () => {
    const used = new Set();
    for (const match of html.matchAll(/data-i18n(?:-html|-title|-aria-label|-alt|-placeholder)?="([^"]+)"/g)) used.add(match[1]);
    for (const key of ['app.documentTitle', 'window.restore', 'settings.general.languageAuto', 'settings.general.savedToast',
      'settings.updates.startupInAppToast']) used.add(key);
    const missing = [...used].filter((key) => !de.has(key));
    assert.deepEqual(missing, []);
  });

  it('German texts match the defaults written in the markup', () => {
    const mismatches = [];
    for (const match of html.matchAll(/data-i18n="([^"]+)"[^>]*>([^<]+)</g)) {
      const [, key, text] = match;
      if (key === 'titlebar.appTitle') continue; // carries the version placeholder
      if (de.get(key) !== decode(text.trim())) mismatches.push(`${key}: "${text.trim()}" vs "${de.get(key)}"`);
    }
    for (const match of html.matchAll(/(?:title|aria-label)="([^"]+)"[^>]*data-i18n-(?:title|aria-label)="([^"]+)"/g)) {
      const [, text, key] = match;
      if (de.get(key) !== decode(text)) mismatches.push(`${key}: "${text}" vs "${de.get(key)}"`);
    }
    assert.deepEqual(mismatches, []);
  });

  it('texts speak of this desktop in plain words, and German in one voice', () => {
    const foreign = /\b(Windows|macOS|Unity|Wayland|JSON|Defaults|StatusNotifier|AppIndicator|Build)\b|Menüleiste|'video-encode'/;
    // Only the note that this desktop runs Wayland may name it.
    const allowed = new Set(['displaySession.x11Required']);
    const wrong = [];
    for (const [code, flat] of [['de', de], ['en', en]]) {
      for (const [key, text] of flat) {
        if (!allowed.has(key) && foreign.test(text)) wrong.push(`${code} ${key}: ${text}`);
      }
    }
    for (const [key, raw] of de) {
      const text = raw.replace(/<[^>]*>/g, '');
      const quotes = text.replace(/[^„“”"»«]/g, '');
      if (!/^(„“)*$/.test(quotes)) wrong.push(`de ${key}: quotes ${quotes}`);
      if (/(^|[^n])[Kk]ürzel|Tastenkürzel|Shortcut/.test(text)) wrong.push(`de ${key}: another word for Kurzbefehl`);
      if (/Kleinansicht/.test(text)) wrong.push(`de ${key}: another word for Vorschaubild`);
    }
    assert.deepEqual(wrong, []);
  });

  it('a text that quotes a label of the app quotes it as the label reads', () => {
    const quoted = { de: /„([^“]+)“/g, en: /“([^”]+)”/g };
    const bare = (text) => text.replace(/\s*(\.\.\.|…)$/, '');
    const wrong = [];
    for (const [code, flat] of [['de', de], ['en', en]]) {
      const labels = [...flat.values()];
      for (const [key, text] of flat) {
        for (const [, quote] of text.matchAll(quoted[code])) {
          const label = labels.find((other) => other !== quote && bare(other) === bare(quote));
          if (label && !labels.includes(quote)) wrong.push(`${code} ${key}: "${quote}" for "${label}"`);
        }
      }
    }
    assert.deepEqual(wrong, []);
  });

  it('the grammar names a formatting tag for each bundle', () => {
    const grammar = JSON.parse(read('locales/grammar.json'));
    for (const code of Object.keys(bundles)) assert.equal(typeof grammar.locales[code].icu, 'string');
  });
});
