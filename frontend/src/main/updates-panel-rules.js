// The rules of the updates panel that need no page: the changelog section of a
// version, the heading put over offered notes, the error text of a failure code,
// the progress bar's value and line, and when the install button is enabled.
(function (root) {
  'use strict';
  // The page's one number formatter (number-format.js), or the module beside us under Node.
  const numbers = () =>
    (root && root.pixtroveNumbers) || (typeof require === 'function' ? require('./number-format.js') : null);

  const lines = (markdown) => String(markdown).split(/\r?\n/);

  function versionVariants(version) {
    const out = [];
    const add = (v) => {
      if (v && !out.includes(v)) out.push(v);
    };
    add(version);
    if (/^[vV][0-9]/.test(version)) add(version.slice(1));
    add(version.replace(/\+[A-Za-z0-9._-]+$/, ''));
    const numbers = /^[vV]?([0-9]+\.[0-9]+\.[0-9]+)/.exec(version);
    if (numbers) add(numbers[1]);
    return out;
  }

  // The section of `markdown` under the heading that names `version`, heading
  // included; the empty text when none names it or it is empty.
  function extractChangelogSectionForVersion(markdown, version) {
    const v = version == null ? '' : String(version).trim();
    if (!v || markdown == null || !String(markdown).trim()) return '';
    const all = lines(markdown);
    const headings = [];
    for (const t of versionVariants(v)) headings.push(`## ${t}`, `## [${t}]`, `## v${t}`);
    for (const heading of headings) {
      const at = all.findIndex((line) => line.trim() === heading);
      if (at < 0) continue;
      const body = [];
      for (const line of all.slice(at + 1)) {
        if (/^##\s/.test(line)) break;
        body.push(line);
      }
      const text = body.join('\n').trim();
      return text ? `${heading}\n\n${text}` : '';
    }
    return '';
  }

  function markdownForOfferedReleaseChangelog(version, notes) {
    const n = notes == null ? '' : String(notes);
    if (!n) return '';
    const v = version == null ? '' : String(version);
    if (!v) return n;
    const firstLine = lines(n).find((line) => line.trim() !== '');
    if (firstLine !== undefined && /^#+\s/.test(firstLine.trimStart())) return n;
    return `## ${v}\n\n${n}`;
  }

  // The changelog without its own level-one title ("# Changelog"): the card's heading,
  // in the interface language, names it already.
  function withoutDocumentTitle(markdown) {
    const all = lines(markdown == null ? '' : markdown);
    const first = all.findIndex((line) => line.trim() !== '');
    if (first < 0 || !/^#\s/.test(all[first])) return all.join('\n');
    return all.slice(first + 1).join('\n').replace(/^\s*\n/, '');
  }

  // Codes whose detail is the back end's own error text: the user reads its sentence.
  const RAW_DETAIL = ['generic', 'check_failed'];
  const userErrorText = () =>
    (root && root.pixtroveUserErrorText) || (typeof require === 'function' ? require('./user-error-text.js') : null);

  // `t` answers the key itself when the bundle lacks it.
  function formatError(t, code, detail) {
    // The user's own cancel is no failure: say what it left.
    if (code === 'generic' && detail === 'update cancelled') return t('settings.updates.cancelled');
    const key = `settings.updates.err_${code}`;
    const explained = detail ? userErrorText().userErrorText(detail, t) : detail;
    const text = detail ? t(key, { detail: RAW_DETAIL.includes(code) ? explained : detail }) : t(key);
    if (text !== key) return text;
    return t('settings.updates.err_generic', { detail: explained || code });
  }

  function fmtMb(bytes, locale) {
    if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes < 0) return '';
    const mb = bytes / 1048576;
    return `${numbers().formatNumber(mb, locale, mb >= 100 ? 0 : mb >= 10 ? 1 : 2)}\u00a0MB`;
  }

  // The bar's value (0..100) and the line under it for one progress payload.
  function progressView(payload, locale) {
    const p0 = payload && typeof payload === 'object' ? payload : {};
    const total = typeof p0.total === 'number' && p0.total > 0 ? p0.total : 0;
    const transferred = typeof p0.transferred === 'number' && p0.transferred >= 0 ? p0.transferred : 0;
    let p = typeof p0.percent === 'number' && Number.isFinite(p0.percent) ? p0.percent : 0;
    if (total > 0) {
      const derived = (100 * transferred) / total;
      if (Number.isFinite(derived) && (p <= 0 || p + 0.75 < derived)) p = derived;
    }
    const shown = Math.floor(Math.min(100, Math.max(0, p)) + 0.5);
    let line = '';
    if (total > 0) line = `${shown}% · ${fmtMb(transferred, locale)} / ${fmtMb(total, locale)}`;
    else if (shown > 0) line = `${shown}%`;
    return { value: shown, line };
  }

  // A build that cannot install (its refusal code given) never offers the button.
  function installEnabled({ packaged, refusal, available, checking, installing }) {
    const busy = Boolean(checking || installing);
    if (refusal) return false;
    return packaged ? Boolean(available) && !busy : !busy;
  }

  const isExternalHref = (href) => /^https?:\/\//i.test(String(href || ''));

  const api = {
    extractChangelogSectionForVersion,
    markdownForOfferedReleaseChangelog,
    withoutDocumentTitle,
    formatError,
    fmtMb,
    progressView,
    installEnabled,
    isExternalHref,
  };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else root.pixtroveUpdatesPanelRules = api;
})(typeof window !== 'undefined' ? window : globalThis);
