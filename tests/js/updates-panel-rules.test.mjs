import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const rules = require('../../frontend/src/main/updates-panel-rules.js');

const changelog = [
  '# Changelog',
  '',
  '## [2.2.0]',
  '',
  '- Bracketed heading.',
  '',
  '## v2.1.4',
  '- With a v.',
  '## 2.1.3',
  '',
  '- Plain.',
  '',
  '## 2.0.0',
  '',
  '## 1.9.0',
  '- Old.',
].join('\r\n');

test('the changelog section is found under each heading form and version variant', () => {
  const cases = [
    ['2.2.0', '## [2.2.0]\n\n- Bracketed heading.'],
    ['v2.2.0', '## [2.2.0]\n\n- Bracketed heading.'],
    ['2.1.4', '## v2.1.4\n\n- With a v.'],
    ['2.1.3+build.9', '## 2.1.3\n\n- Plain.'],
    ['V2.1.3-rc.1', '## 2.1.3\n\n- Plain.'],
    ['2.0.0', ''], // an empty section stops the search
    ['3.0.0', ''],
    ['  ', ''],
  ];
  for (const [version, expected] of cases) {
    assert.equal(rules.extractChangelogSectionForVersion(changelog, version), expected, version);
  }
  assert.equal(rules.extractChangelogSectionForVersion('   ', '2.1.3'), '');
});

test('offered notes get a heading unless they start with one', () => {
  assert.equal(rules.markdownForOfferedReleaseChangelog('2.1.4', ''), '');
  assert.equal(rules.markdownForOfferedReleaseChangelog('', 'notes'), 'notes');
  assert.equal(rules.markdownForOfferedReleaseChangelog('2.1.4', '\n  ### Fixes\n- a'), '\n  ### Fixes\n- a');
  assert.equal(rules.markdownForOfferedReleaseChangelog('2.1.4', '- a\n- b'), '## 2.1.4\n\n- a\n- b');
  assert.equal(rules.markdownForOfferedReleaseChangelog('2.1.4', '#hashtag'), '## 2.1.4\n\n#hashtag');
});

test('a failure code without a text falls back to the generic text with the detail or the code', () => {
  const bundle = {
    'settings.updates.err_generic': 'failed: {{detail}}',
    'settings.updates.err_no_update': 'nothing new',
    'settings.updates.err_install_location': 'cannot here ({{detail}})',
    'errors.updateSignature': 'not signed right',
    'errors.network': 'no connection',
    'settings.updates.cancelled': 'cancelled, nothing installed',
  };
  const t = (key, vars) => {
    if (!(key in bundle)) return key;
    return bundle[key].replace(/\{\{(\w+)\}\}/g, (_, name) => (vars && name in vars ? String(vars[name]) : `{{${name}}}`));
  };
  assert.equal(rules.formatError(t, 'no_update', ''), 'nothing new');
  assert.equal(rules.formatError(t, 'install_location', 'x'), 'cannot here (x)');
  assert.equal(rules.formatError(t, 'brand_new', ''), 'failed: brand_new');
  // The back end's own text is for the log: the user reads what happened.
  assert.equal(rules.formatError(t, 'brand_new', 'why'), 'failed: Something went wrong. The log has the details.');
  assert.equal(rules.formatError(t, 'generic', 'Signature verification failed'), 'failed: not signed right');
  assert.equal(rules.formatError(t, 'generic', 'HTTP error: the connection closed after 10 of 20 bytes'), 'failed: no connection');
  assert.equal(rules.formatError(t, 'generic', 'update cancelled'), 'cancelled, nothing installed');
});

test('the progress bar follows the bytes when the percentage lags and caps at 100', () => {
  const cases = [
    [{ transferred: 5242880, total: 157286400, percent: 3 }, 3, '3% · 5.00\u00a0MB / 150\u00a0MB'],
    [{ transferred: 500, total: 1000, percent: 0 }, 50, '50% · 0.00\u00a0MB / 0.00\u00a0MB'],
    [{ transferred: 900, total: 1000, percent: 10 }, 90, '90% · 0.00\u00a0MB / 0.00\u00a0MB'],
    [{ transferred: 10, total: 0, percent: 140 }, 100, '100%'],
    [{ transferred: 10, total: 0, percent: 0 }, 0, ''],
    [{ transferred: 15 * 1048576, total: 10 * 1048576, percent: 150 }, 100, '100% · 15.0\u00a0MB / 10.0\u00a0MB'],
    [null, 0, ''],
    [{ percent: 'x', total: -1 }, 0, ''],
    [{ transferred: 1, total: 200, percent: 0 }, 1, '1% · 0.00\u00a0MB / 0.00\u00a0MB'], // 0.5 rounds up
  ];
  for (const [payload, value, line] of cases) {
    assert.deepEqual(rules.progressView(payload), { value, line }, JSON.stringify(payload));
  }
  assert.equal(rules.progressView({ transferred: 5242880, total: 157286400, percent: 3 }, 'de').line, '3% · 5,00\u00a0MB / 150\u00a0MB');
  assert.equal(rules.fmtMb(NaN), '');
  assert.equal(rules.fmtMb(-1), '');
});

test('the install button needs an offer when packaged, is a preview otherwise, and is off where the build cannot install', () => {
  const on = (state) => rules.installEnabled({ packaged: true, available: true, checking: false, installing: false, ...state });
  assert.equal(on({}), true);
  assert.equal(on({ available: false }), false);
  assert.equal(on({ checking: true }), false);
  assert.equal(on({ installing: true }), false);
  assert.equal(on({ packaged: false, available: false }), true);
  assert.equal(on({ packaged: false, checking: true }), false);
  for (const refusal of ['install_location', 'msi_install']) {
    assert.equal(on({ refusal }), false, refusal);
    assert.equal(on({ packaged: false, available: false, refusal }), false, refusal);
  }
});

test('only http and https links are outside links', () => {
  for (const href of ['https://x.test', 'HTTP://x.test/a']) assert.equal(rules.isExternalHref(href), true, href);
  for (const href of ['#top', '', null, 'mailto:a@b', 'javascript:alert(1)']) assert.equal(rules.isExternalHref(href), false, String(href));
});

test('the whole changelog is shown without its own English title', () => {
  assert.equal(rules.withoutDocumentTitle('# Changelog\n\n## 2.1.3\n\n- a'), '## 2.1.3\n\n- a');
  assert.equal(rules.withoutDocumentTitle('\n# Changelog\n## 1'), '## 1');
  assert.equal(rules.withoutDocumentTitle('## 2.1.3\n- a'), '## 2.1.3\n- a');
  assert.equal(rules.withoutDocumentTitle('#hashtag line'), '#hashtag line');
  assert.equal(rules.withoutDocumentTitle(null), '');
});
