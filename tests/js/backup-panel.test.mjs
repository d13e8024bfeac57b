import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { backupRetentionRule, backupProgressView, backupCardState } = require('../../frontend/src/main/backup-panel-rules.js');

test('retention count rounds, clamps to 1..500 and falls back to 10', () => {
  const cases = [['0', 1], ['999', 500], ['', 1], ['7.4', 7], ['7.5', 8], ['abc', 10], [undefined, 10], [null, 1], [500, 500]];
  for (const [input, count] of cases) assert.equal(backupRetentionRule(input), count, `input ${JSON.stringify(input)}`);
});

test('progress events count only for the expected operation', () => {
  const cases = [
    [{ operation: 'export', phase: 'zip', ratio: null, indeterminate: true }, 'export',
      { value: null, statusKey: 'settings.general.backupProgressPhaseZip' }],
    [{ operation: 'export', phase: 'zip', ratio: 1, indeterminate: false }, 'export',
      { value: 100, statusKey: 'settings.general.backupProgressPhaseZip' }],
    [{ operation: 'import', phase: 'other', ratio: 0.456, indeterminate: false }, 'import', { value: 46, statusKey: null }],
    [{ operation: 'import', phase: 'apply', ratio: 3, indeterminate: false }, 'import',
      { value: 100, statusKey: 'settings.general.backupProgressPhaseApply' }],
    [{ operation: 'import', phase: 'apply', ratio: 1, indeterminate: true }, 'import',
      { value: null, statusKey: 'settings.general.backupProgressPhaseApply' }],
    [{ operation: 'import', phase: 'apply', ratio: 1, indeterminate: false }, 'export', null],
    [{ operation: 'export', phase: 'json', ratio: 1 }, null, null],
    ['export', 'export', null],
    [null, 'export', null],
  ];
  for (const [payload, expected, view] of cases) {
    assert.deepEqual(backupProgressView(payload, expected), view, JSON.stringify([payload, expected]));
  }
});

test('the card shows the stored choices, with the fallbacks for an unreadable record', () => {
  assert.deepEqual(backupCardState(null), {
    includeSettings: true, includeHistory: true, includeZip: false, autoCleanBackups: false, autoCleanLogs: false, retention: 10,
  });
  assert.deepEqual(
    backupCardState({ backupExportIncludeSettings: false, backupExportIncludeHistory: 'no', backupExportIncludeCaptureFilesZip: true,
      backupAutoCleanup: 1, logAutoCleanup: true, backupRetentionFileCount: 0 }),
    { includeSettings: false, includeHistory: true, includeZip: true, autoCleanBackups: false, autoCleanLogs: true, retention: 1 },
  );
});

test('a partial backup names each left-out capture with the bundle\'s reason or the page\'s own', () => {
  const { leftOutLines } = require('../../frontend/src/main/backup-panel-rules.js');
  const bundle = { link: 'reached through a link' };
  const list = [
    { path: '/home/u/Pictures/a.png', reason: 'link' },
    { path: '/home/u/Videos/b.mp4', reason: 'not_own_capture' },
    { path: '/x.png', reason: 'something_new' },
    { path: 7, reason: null },
    null,
  ];
  assert.deepEqual(leftOutLines(list, (reason) => bundle[reason] || null), {
    lines: ['/home/u/Pictures/a.png: reached through a link', '/home/u/Videos/b.mp4: nicht als Aufnahme von Pixtrove bestätigt',
      '/x.png: something_new', ': ', ': '],
    more: 0,
  });
  assert.deepEqual(leftOutLines([{ path: '/p/long.png', reason: 'link' }], () => 'a link', (p) => p.toUpperCase()).lines,
    ['/P/LONG.PNG: a link']);
  const many = Array.from({ length: 25 }, (_, i) => ({ path: `/p/${i}.png`, reason: 'not_found' }));
  const { lines, more } = leftOutLines(many, () => null);
  assert.equal(lines.length, 20);
  assert.equal(more, 5);
  assert.deepEqual(leftOutLines('nope', () => null), { lines: [], more: 0 });
});
