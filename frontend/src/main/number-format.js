'use strict';
// Numbers as the interface language writes them: sizes, durations and counts all
// go through one Intl.NumberFormat per language, so "14,36 KB" and "28,60 MB" stand
// side by side in German and "14.36 KB" in English.
// Installs `window.pixtroveNumbers`; module exports for the rule scripts under Node.
(function (root) {
  const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];
  const MAX_CACHED = 32;
  const formatters = new Map();

  // The page's interface language, English before it is known.
  function pageLocale() {
    const i18n = root && root.i18n;
    if (i18n && typeof i18n.getIntlLocale === 'function') {
      const tag = i18n.getIntlLocale();
      if (typeof tag === 'string' && tag) return tag;
    }
    return 'en';
  }

  function formatter(locale, minDigits, maxDigits) {
    const tag = typeof locale === 'string' && locale ? locale : pageLocale();
    const key = `${tag}|${minDigits}|${maxDigits}`;
    let made = formatters.get(key);
    if (!made) {
      const options = { minimumFractionDigits: minDigits, maximumFractionDigits: maxDigits };
      try {
        made = new Intl.NumberFormat(tag, options);
      } catch {
        made = new Intl.NumberFormat('en', options);
      }
      if (formatters.size >= MAX_CACHED) formatters.clear();
      formatters.set(key, made);
    }
    return made;
  }

  // `digits`: fraction digits shown, or [least, most].
  function formatNumber(value, locale, digits = 0) {
    const [least, most] = Array.isArray(digits) ? digits : [digits, digits];
    return formatter(locale, least, most).format(value);
  }

  // A byte count in binary units: whole bytes, then two fraction digits below 100 and one above.
  function formatBytes(bytes, locale) {
    if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
    let value = bytes;
    let unit = 0;
    while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
      value /= 1024;
      unit += 1;
    }
    const digits = unit === 0 ? 0 : value >= 100 ? 1 : 2;
    return `${formatNumber(unit === 0 ? Math.round(value) : value, locale, digits)}\u00a0${SIZE_UNITS[unit]}`;
  }

  const api = { formatNumber, formatBytes, pageLocale };
  if (root) root.pixtroveNumbers = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
