// The locale client against a fake page bridge and a minimal document.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
const { createI18nClient, flattenBundle } = require(path.join(here, '../../frontend/src/main/i18n-client.js'));

// Just enough of an element for the attribute family: attributes, text, tag.
class FakeElement {
  constructor(tagName, attributes = {}) {
    this.tagName = tagName.toUpperCase();
    this.attributes = new Map(Object.entries(attributes));
    this.textContent = '';
    this.innerHTML = '';
  }
  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }
  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }
}

class FakeDocument {
  constructor(elements = []) {
    this.elements = elements;
    this.documentElement = new FakeElement('html', { lang: 'de' });
    this.title = 'Pixtrove Client';
  }
  querySelectorAll(selector) {
    const attribute = /^\[([\w-]+)\]$/.exec(selector)[1];
    return this.elements.filter((element) => element.attributes.has(attribute));
  }
}

// A page with bridge objects over an in-memory set of bundles.
function makePage({ bundles = {}, auto = 'de', stored, grammar = {}, context = { appVersion: '2.1.3' } } = {}) {
  const patches = [];
  const loads = [];
  const page = {
    document: new FakeDocument(),
    i18nBridge: {
      listLocales: async () =>
        Object.keys(bundles).map((code) => ({
          code,
          nativeName: bundles[code]?.meta?.nativeName ?? code,
          englishName: null,
          flagRegion: bundles[code]?.meta?.flagRegion ?? null,
        })),
      loadLocale: async (code) => {
        loads.push(code);
        if (!(code in bundles)) throw `Locale not found: ${code}`;
        return bundles[code];
      },
      loadGrammar: async () => grammar,
      resolveAutoLocale: async () => {
        if (auto instanceof Error) throw auto;
        return auto;
      },
    },
    appSettings: {
      get: async () => ({ general: stored === undefined ? {} : { locale: stored } }),
      patch: async (partial) => {
        patches.push(partial);
        return {};
      },
    },
    appInfo: { getStartupUiContext: async () => context },
  };
  return { page, patches, loads, client: createI18nClient(page) };
}

const de = { meta: { code: 'de', nativeName: 'Deutsch', flagRegion: 'DE' }, nav: { a: 'A-de' } };
const en = { meta: { code: 'en', nativeName: 'English', flagRegion: 'GB' }, nav: { a: 'A-en' } };
const nl = { meta: { code: 'nl', nativeName: 'Nederlands', flagRegion: 'NL' }, nav: { a: 'A-nl' } };

describe('flattening a bundle', () => {
  it('keeps text leaves under dotted keys and ignores meta at the top and non-texts', () => {
    const flat = flattenBundle({
      meta: { code: 'de', title: 'not a key' },
      settings: { general: { title: 'Allgemein', meta: { x: 'deep meta is a table' } }, empty: '' },
      count: 3,
      flag: true,
      list: ['a', 'b'],
      nothing: null,
      top: 'Oben',
    });
    assert.deepEqual(Object.fromEntries(flat), {
      'settings.general.title': 'Allgemein',
      'settings.general.meta.x': 'deep meta is a table',
      'settings.empty': '',
      top: 'Oben',
    });
    assert.equal(flattenBundle([{ a: 'b' }]).size, 0);
    assert.equal(flattenBundle(null).size, 0);
  });
});

describe('translating', () => {
  it('fills placeholders and answers the key for unknown keys', async () => {
    const { client } = makePage({
      bundles: { de: { meta: { code: 'de' }, items: { count: '{{count}} Aufnahmen, {{count}} neu, {{other}}' }, blank: '' } },
    });
    assert.equal(client.t('items.count'), 'items.count', 'before a bundle is applied keys stay keys');
    await client.init();
    assert.equal(client.t('items.count', { count: 3 }), '3 Aufnahmen, 3 neu, {{other}}');
    assert.equal(client.t('missing.key', { count: 3 }), 'missing.key');
    assert.equal(client.t('blank'), '', 'an empty stored text stays empty');
  });

  it('picks the plural form of the language for a numeric count and writes the count in its digits', async () => {
    const line = { line: '{{count}} Bilder', line_one: '{{count}} Bild' };
    const grammar = { locales: { de: { icu: 'de-DE' }, en: { icu: 'en-GB' } } };
    const bundles = { de: { meta: { code: 'de' }, p: line }, en: { meta: { code: 'en' }, p: { line: '{{count}} pictures', line_one: '{{count}} picture' } } };
    const { client } = makePage({ bundles, grammar, auto: 'de' });
    await client.init();
    const cases = [[0, '0 Bilder'], [1, '1 Bild'], [2, '2 Bilder'], [1234, '1.234 Bilder'], [1.5, '1,5 Bilder']];
    assert.deepEqual(cases.map(([n]) => client.t('p.line', { count: n })), cases.map(([, text]) => text));
    assert.equal(client.t('p.line', { count: '1' }), '1 Bilder', 'a count given as text picks no form');
    await client.setLocale('en');
    assert.deepEqual([1, 2, 1234].map((n) => client.t('p.line', { count: n })), ['1 picture', '2 pictures', '1,234 pictures']);
  });

  it('writes every attribute of the family, and the key where the bundle lacks one', async () => {
    const elements = {
      text: new FakeElement('span', { 'data-i18n': 'nav.a' }),
      missing: new FakeElement('span', { 'data-i18n': 'nav.none' }),
      title: new FakeElement('span', { 'data-i18n': 'titlebar.appTitle' }),
      html: new FakeElement('p', { 'data-i18n-html': 'rich' }),
      inputPlaceholder: new FakeElement('input', { 'data-i18n-placeholder': 'nav.a' }),
      divPlaceholder: new FakeElement('div', { 'data-i18n-placeholder': 'nav.a' }),
      tooltip: new FakeElement('button', { 'data-i18n-title': 'nav.a', 'data-i18n-aria-label': 'nav.a' }),
      imageAlt: new FakeElement('img', { 'data-i18n-alt': 'nav.a' }),
      spanAlt: new FakeElement('span', { 'data-i18n-alt': 'nav.a' }),
      emptyKey: new FakeElement('span', { 'data-i18n': '' }),
    };
    elements.emptyKey.textContent = 'unchanged';
    const bundle = {
      meta: { code: 'de' },
      nav: { a: 'Text' },
      rich: '<b>fett</b>',
      titlebar: { appTitle: 'Pixtrove {{version}}' },
      app: { documentTitle: 'Pixtrove Dokument' },
    };
    const { page, client } = makePage({
      bundles: { de: bundle },
      grammar: { locales: { de: { icu: 'de_AT' } } },
      context: { appVersion: ' 2.1.3 ', releaseChannel: 'beta' },
    });
    page.document.elements = Object.values(elements);
    await client.init();
    assert.equal(elements.text.textContent, 'Text');
    assert.equal(elements.missing.textContent, 'nav.none');
    assert.equal(elements.title.textContent, 'Pixtrove 2.1.3 beta');
    assert.equal(elements.html.innerHTML, '<b>fett</b>');
    assert.equal(elements.inputPlaceholder.getAttribute('placeholder'), 'Text');
    assert.equal(elements.divPlaceholder.getAttribute('placeholder'), null);
    assert.equal(elements.tooltip.getAttribute('title'), 'Text');
    assert.equal(elements.tooltip.getAttribute('aria-label'), 'Text');
    assert.equal(elements.imageAlt.getAttribute('alt'), 'Text');
    assert.equal(elements.spanAlt.getAttribute('alt'), null);
    assert.equal(elements.emptyKey.textContent, 'unchanged');
    assert.equal(page.document.title, 'Pixtrove Dokument');
    assert.equal(page.document.documentElement.getAttribute('lang'), 'de-AT');
    assert.equal(client.getIntlLocale(), 'de-AT');
  });

  it('shows "-" as the version when the start-up context fails', async () => {
    const title = new FakeElement('span', { 'data-i18n': 'titlebar.appTitle' });
    const { page, client } = makePage({ bundles: { de: { titlebar: { appTitle: 'P {{version}}' } } } });
    page.appInfo.getStartupUiContext = async () => {
      throw 'no context';
    };
    page.document.elements = [title];
    await client.init();
    assert.equal(title.textContent, 'P -');
  });
});

describe('choosing the language', () => {
  const cases = [
    { name: 'system language listed', bundles: { de, en }, auto: 'de', stored: undefined, applied: 'de', preference: 'auto' },
    { name: 'French system, de and en', bundles: { de, en }, auto: 'fr', stored: 'auto', applied: 'en', preference: 'auto' },
    { name: 'French system, de and nl', bundles: { de, nl }, auto: 'fr', stored: undefined, applied: 'de', preference: 'auto' },
    { name: 'failing system lookup', bundles: { nl, en }, auto: new Error('x'), stored: '', applied: 'en', preference: 'auto' },
    { name: 'stored upper case', bundles: { de, en }, auto: 'en', stored: ' DE ', applied: 'de', preference: 'de' },
    { name: 'stored code without bundle', bundles: { de, en }, auto: 'de', stored: 'xx', applied: 'en', preference: 'en' },
    { name: 'stored longer code', bundles: { de, en, 'pt-br': en }, auto: 'de', stored: 'pt-br', applied: 'en', preference: 'en' },
    { name: 'stored code, no English bundle', bundles: { de, nl }, auto: 'nl', stored: 'xx', applied: 'de', preference: 'de' },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const { client } = makePage({ bundles: c.bundles, auto: c.auto, stored: c.stored });
      await client.init();
      assert.equal(client.getLocale(), c.applied);
      assert.equal(client.getLocalePreference(), c.preference);
    });
  }

  it('asks every read before the first answer, and then loads one bundle', async () => {
    const { page, client, loads } = makePage({ bundles: { de, en }, auto: 'en' });
    const asked = [];
    const gates = [];
    for (const [holder, name] of [[page.i18nBridge, 'listLocales'], [page.i18nBridge, 'loadGrammar'],
      [page.i18nBridge, 'resolveAutoLocale'], [page.appSettings, 'get'], [page.appInfo, 'getStartupUiContext']]) {
      const real = holder[name];
      holder[name] = (...args) => {
        asked.push(name);
        return new Promise((resolve) => gates.push(() => resolve(real(...args))));
      };
    }
    const started = client.init();
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(asked.sort(), ['get', 'getStartupUiContext', 'listLocales', 'loadGrammar', 'resolveAutoLocale']);
    assert.deepEqual(loads, []);
    gates.splice(0).forEach((open) => open());
    await started;
    assert.equal(asked.length, 5);
    assert.deepEqual(loads, ['en']);
    assert.equal(client.getLocale(), 'en');
  });

  it('rejects init after trying "de" when there are no bundles', async () => {
    const { client, loads } = makePage({ bundles: {}, auto: 'fr' });
    await assert.rejects(client.init());
    assert.deepEqual(loads, ['de']);
    assert.deepEqual(client.getLocales(), []);
  });

  it('reports meta.code as the current locale', async () => {
    const { client } = makePage({ bundles: { de: { meta: { code: 'de-CH' } } }, auto: 'de' });
    await client.init();
    assert.equal(client.getLocale(), 'de-CH');
  });

  it('stores listed codes, "auto", and English for unlisted codes', async () => {
    const { client, patches } = makePage({ bundles: { de, en }, auto: 'de' });
    await client.init();
    const seen = [];
    const stop = client.onChange((code) => seen.push(code));
    client.onChange(() => {
      throw new Error('a failing listener does not stop the others');
    });

    await client.setLocale('de');
    await client.setLocale('auto');
    await client.setLocale('fr');
    await client.setLocale('de', { persist: false });
    stop();
    await client.setLocale('en');

    assert.deepEqual(patches, [
      { general: { locale: 'de' } },
      { general: { locale: 'auto' } },
      { general: { locale: 'en' } },
      { general: { locale: 'en' } },
    ]);
    assert.deepEqual(seen, ['de', 'de', 'en', 'de']);
    assert.equal(client.getLocalePreference(), 'en');
  });

  it('keeps the text table and stores nothing when a bundle fails to load', async () => {
    const { page, client, patches } = makePage({ bundles: { de, en }, auto: 'de' });
    await client.init();
    page.i18nBridge.loadLocale = async () => {
      throw 'JSON error: broken';
    };
    await assert.rejects(client.setLocale('en'), /JSON error/);
    assert.deepEqual(patches, []);
    assert.equal(client.t('nav.a'), 'A-de');
    assert.equal(client.getLocale(), 'de');
  });

  it('leaves the page alone without a bridge', async () => {
    const { page, client, loads } = makePage({ bundles: { de } });
    delete page.i18nBridge.listLocales;
    await client.init();
    assert.deepEqual(loads, []);
    assert.equal(client.t('nav.a'), 'nav.a');
  });
});

describe('flags and labels of the picker', () => {
  it('accepts two-letter regions only', () => {
    const { client } = makePage();
    const cases = [
      [' at ', '../assets/flags/AT.svg'],
      ['gb', '../assets/flags/GB.svg'],
      ['GB-ENG', null],
      ['USA', null],
      ['D1', null],
      [null, null],
      [7, null],
    ];
    for (const [flagRegion, expected] of cases) {
      assert.equal(client.resolveLocaleFlagSvgRelPath({ code: 'x', flagRegion }), expected, String(flagRegion));
    }
  });

  it('labels an entry by its native name, else its code', () => {
    const { client } = makePage();
    assert.equal(client.formatLocaleOptionLabel({ code: 'de', nativeName: 'Deutsch' }), 'Deutsch');
    assert.equal(client.formatLocaleOptionLabel({ code: 'xx', nativeName: '' }), 'xx');
  });
});
