'use strict';
// The main page's locale client: loads the locale bundles through the page bridge,
// applies one to the page through the data-i18n attribute family, translates keys
// for the page's scripts and tells subscribers when the language changes. Installs
// `window.i18n`; under Node it exports its pieces for tests instead.
(function (root) {
  const LOCALE_PREF_AUTO = 'auto';
  const TITLEBAR_TITLE_KEY = 'titlebar.appTitle';

  function isPlainObject(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }

  // Dotted key -> text; `meta` at the top is the bundle's description, not a table.
  function flattenBundle(bundle) {
    const flat = new Map();
    const walk = (node, prefix) => {
      for (const [name, value] of Object.entries(node)) {
        if (!prefix && name === 'meta') continue;
        const key = prefix ? `${prefix}.${name}` : name;
        if (typeof value === 'string') flat.set(key, value);
        else if (isPlainObject(value)) walk(value, key);
      }
    };
    if (isPlainObject(bundle)) walk(bundle, '');
    return flat;
  }

  function fillPlaceholders(text, vars) {
    if (!vars || typeof vars !== 'object') return text;
    let out = text;
    for (const [name, value] of Object.entries(vars)) out = out.split(`{{${name}}}`).join(String(value));
    return out;
  }

  function normalizeFlagRegion(value) {
    const region = (typeof value === 'string' ? value : '').trim().toUpperCase();
    return /^[A-Z]{2}$/.test(region) ? region : null;
  }

  function resolveLocaleFlagSvgRelPath(entry) {
    const region = normalizeFlagRegion(entry && entry.flagRegion);
    return region ? `../assets/flags/${region}.svg` : null;
  }

  function formatLocaleOptionLabel(entry) {
    const name = entry && typeof entry.nativeName === 'string' ? entry.nativeName : '';
    return name || (entry ? String(entry.code) : '');
  }

  // `win` supplies the bridge objects (i18nBridge, appSettings, appInfo) and the document.
  function createI18nClient(win) {
    let flat = new Map();
    let grammar = {};
    let localesList = [];
    let currentLocale = 'de';
    let localePreference = LOCALE_PREF_AUTO;
    const listeners = new Set();
    let cachedTitlebarVersion = '-';

    const listedCodes = () => localesList.map((entry) => entry && entry.code);
    const isListed = (code) => listedCodes().includes(code);

    const pluralRules = new Map();
    function pluralCategory(count) {
      const tag = getIntlLocale();
      let rules = pluralRules.get(tag);
      if (!rules) {
        try {
          rules = new Intl.PluralRules(tag);
        } catch {
          rules = new Intl.PluralRules('en');
        }
        pluralRules.set(tag, rules);
      }
      return rules.select(count);
    }

    // A numeric `count` picks the key's plural form for the language ("key_one",
    // "key_other", ...) when the bundle has one, and is written with the language's digits.
    function t(key, vars) {
      const name = String(key);
      let chosen = name;
      let filled = vars;
      if (vars && typeof vars.count === 'number' && Number.isFinite(vars.count)) {
        const form = `${name}_${pluralCategory(vars.count)}`;
        if (flat.has(form)) chosen = form;
        let count = String(vars.count);
        try {
          count = new Intl.NumberFormat(getIntlLocale()).format(vars.count);
        } catch { /* the plain digits */ }
        filled = { ...vars, count };
      }
      const text = flat.has(chosen) ? flat.get(chosen) : name;
      return fillPlaceholders(text, filled);
    }

    function getIntlLocale() {
      const entry = isPlainObject(grammar) && isPlainObject(grammar.locales) ? grammar.locales[currentLocale] : null;
      const tag = isPlainObject(entry) && typeof entry.icu === 'string' ? entry.icu : currentLocale;
      return tag.replace(/_/g, '-');
    }

    function applyDom(scope) {
      const rootNode = scope || win.document;
      if (!rootNode || typeof rootNode.querySelectorAll !== 'function') return;
      const each = (attribute, write) => {
        for (const element of rootNode.querySelectorAll(`[${attribute}]`)) {
          const key = element.getAttribute(attribute);
          if (key) write(element, key);
        }
      };
      each('data-i18n', (element, key) => {
        element.textContent = key === TITLEBAR_TITLE_KEY ? t(key, { version: cachedTitlebarVersion }) : t(key);
      });
      each('data-i18n-html', (element, key) => {
        element.innerHTML = t(key);
      });
      each('data-i18n-placeholder', (element, key) => {
        if (element.tagName === 'INPUT' || element.tagName === 'TEXTAREA') element.setAttribute('placeholder', t(key));
      });
      each('data-i18n-title', (element, key) => element.setAttribute('title', t(key)));
      each('data-i18n-aria-label', (element, key) => element.setAttribute('aria-label', t(key)));
      each('data-i18n-alt', (element, key) => {
        if (element.tagName === 'IMG') element.setAttribute('alt', t(key));
      });
    }

    // The system's language, or null when it cannot be told.
    async function askAutoLocale() {
      const bridge = win.i18nBridge;
      if (!bridge || typeof bridge.resolveAutoLocale !== 'function') return null;
      try {
        return await bridge.resolveAutoLocale();
      } catch {
        return null;
      }
    }

    // `asked`: the system's language when it was already asked for.
    async function resolveEffectiveFromAuto(asked) {
      const answer = await (asked || askAutoLocale());
      if (typeof answer === 'string' && isListed(answer)) return answer;
      if (isListed('en')) return 'en';
      const codes = listedCodes();
      return codes.length ? codes[0] : 'de';
    }

    // A chosen language without a bundle shows English: only "auto" follows the system.
    function fallbackLocale() {
      if (isListed('en')) return 'en';
      const codes = listedCodes();
      return codes.length ? codes[0] : 'en';
    }

    function normalizeLocalePreference(stored) {
      const text = stored == null ? '' : String(stored).trim().toLowerCase();
      if (text === '' || text === LOCALE_PREF_AUTO) return LOCALE_PREF_AUTO;
      if (/^[a-z]{2}$/.test(text) && isListed(text)) return text;
      return fallbackLocale();
    }

    function notify() {
      for (const listener of [...listeners]) {
        try {
          listener(currentLocale);
        } catch (error) {
          console.warn('[i18n] change listener failed:', error);
        }
      }
    }

    async function applyLocaleBundle(code) {
      const bridge = win.i18nBridge;
      if (!bridge || typeof bridge.loadLocale !== 'function') {
        console.warn('i18nBridge.loadLocale fehlt');
        return;
      }
      const bundle = await bridge.loadLocale(code);
      flat = flattenBundle(bundle);
      const meta = isPlainObject(bundle) && isPlainObject(bundle.meta) ? bundle.meta : null;
      currentLocale = meta && typeof meta.code === 'string' ? meta.code : code;
      const doc = win.document;
      if (doc) {
        if (doc.documentElement) doc.documentElement.setAttribute('lang', getIntlLocale());
        doc.title = t('app.documentTitle');
        applyDom(doc);
      }
      notify();
    }

    async function persistPreference() {
      const settings = win.appSettings;
      if (!settings || typeof settings.patch !== 'function') return;
      try {
        await settings.patch({ general: { locale: localePreference } });
      } catch (error) {
        console.warn('[i18n] storing the language failed:', error);
      }
    }

    async function setLocale(code, options) {
      const persist = !(options && options.persist === false);
      let effective;
      if (code === LOCALE_PREF_AUTO) {
        localePreference = LOCALE_PREF_AUTO;
        effective = await resolveEffectiveFromAuto();
      } else if (isListed(code)) {
        localePreference = code;
        effective = code;
      } else {
        effective = fallbackLocale();
        localePreference = effective;
      }
      await applyLocaleBundle(effective);
      if (persist) await persistPreference();
    }

    async function refreshTitlebarVersion() {
      try {
        const context = await win.appInfo.getStartupUiContext();
        const version = context && typeof context.appVersion === 'string' ? context.appVersion.trim() : '';
        const channel = context && typeof context.releaseChannel === 'string' ? context.releaseChannel.trim() : '';
        cachedTitlebarVersion = (version || '-') + (channel ? ` ${channel}` : '');
      } catch {
        cachedTitlebarVersion = '-';
      }
    }

    async function init() {
      const bridge = win.i18nBridge;
      if (!bridge || typeof bridge.listLocales !== 'function' || typeof bridge.loadLocale !== 'function') {
        console.warn('i18nBridge nicht verfügbar - Übersetzungen deaktiviert');
        return;
      }
      // The reads are independent: ask for them at once (each waits a round trip
      // through the busy start-up), then use the answers in their order. The system's
      // language is asked beside them, before the stored choice tells whether it counts.
      const version = refreshTitlebarVersion();
      const autoRead = askAutoLocale();
      const grammarRead = typeof bridge.loadGrammar === 'function' ? bridge.loadGrammar() : Promise.resolve(null);
      const listRead = bridge.listLocales();
      const settingsRead = Promise.resolve()
        .then(() => (win.appSettings && typeof win.appSettings.get === 'function' ? win.appSettings.get() : null))
        .catch(() => null);
      // An earlier step's rejection ends init; a later read's rejection is then nobody's.
      listRead.catch(() => {});
      await version;
      const loadedGrammar = await grammarRead;
      grammar = loadedGrammar == null ? {} : loadedGrammar;
      const listed = await listRead;
      localesList = Array.isArray(listed) ? listed : [];
      const settings = await settingsRead;
      const stored = isPlainObject(settings) && isPlainObject(settings.general) ? settings.general.locale : undefined;
      localePreference = normalizeLocalePreference(stored);
      await applyLocaleBundle(localePreference === LOCALE_PREF_AUTO ? await resolveEffectiveFromAuto(autoRead) : localePreference);
    }

    return {
      init,
      t,
      applyDom,
      setLocale,
      getLocale: () => currentLocale,
      getIntlLocale,
      getLocalePreference: () => localePreference,
      getLocales: () => localesList.slice(),
      getGrammar: () => grammar,
      onChange(callback) {
        if (typeof callback !== 'function') return () => {};
        listeners.add(callback);
        return () => listeners.delete(callback);
      },
      formatLocaleOptionLabel,
      resolveLocaleFlagSvgRelPath,
    };
  }

  if (typeof module === 'object' && module && module.exports) {
    module.exports = { createI18nClient, flattenBundle, fillPlaceholders, normalizeFlagRegion, LOCALE_PREF_AUTO };
  } else if (root) {
    root.i18n = createI18nClient(root);
  }
})(typeof window !== 'undefined' ? window : null);
