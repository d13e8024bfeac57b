import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const rules = require('../../frontend/src/main/cloud-library-rules.js');
require('../../frontend/src/main/library-rules.js');
const library = globalThis.PixtroveLibraryRules;
require('../../frontend/src/main/video-thumbnail.js');
const isVideoPath = globalThis.PixtroveVideoThumb.isVideoPath;

test('page sizes are fixed choices, whatever was stored', () => {
  const cases = [[24.4, 24], ['7', 12], [0, 12], [1, 12], [30, 24], [48, 48], [100, 96], [500, 96], ['x', 24],
    [null, 24], ['', 24], [undefined, 24], [Infinity, 24]];
  for (const [value, size] of cases) assert.equal(rules.pageSizeOf(value), size, String(value));
  assert.deepEqual(rules.PAGE_SIZE_CHOICES, [12, 24, 48, 96]);
});

test('a page of an answer to size + 1 rows: at most size rows, more by the extra row or the service', () => {
  const rows = (n) => Array.from({ length: n }, (_, i) => ({ shortId: `r${i}` }));
  const cases = [
    // data, size, offset, drawn, more, total
    [{ uploads: rows(25) }, 24, 0, 24, true, null],
    [{ uploads: rows(24) }, 24, 24, 24, false, null],
    [{ uploads: rows(150000) }, 24, 0, 24, true, null],
    [{ uploads: rows(3), pagination: { total: 27 } }, 24, 24, 3, false, 27],
    [{ uploads: rows(24), pagination: { total: 100 } }, 24, 0, 24, true, 100],
    [{ uploads: rows(24), pagination: { hasMore: true } }, 24, 0, 24, true, null],
    // A total below the rows received is not believed.
    [{ uploads: rows(10), pagination: { total: 2 } }, 24, 0, 10, false, null],
    [{ uploads: 'x' }, 24, 0, 0, false, null],
    [null, 12, 0, 0, false, null],
  ];
  for (const [data, size, offset, drawn, more, total] of cases) {
    const page = rules.pageOfAnswer(data, size, offset);
    assert.deepEqual([page.rows.length, page.more, page.total], [drawn, more, total], JSON.stringify(data).slice(0, 80));
  }
});

test('only http(s) addresses of bounded length without control characters are opened or copied', () => {
  const cases = [
    ['https://s.test/img/x', 'https://s.test/img/x'], ['  http://s.test/p  ', 'http://s.test/p'],
    ['javascript:alert(1)', ''], ['file:///etc/passwd', ''], ['http://s.test/\u001b]0;x\u0007', ''],
    ['http://s.test/\u009b2J', ''], [`https://s.test/${'a'.repeat(2040)}`, ''], ['/img/x', ''], [42, ''],
  ];
  for (const [value, kept] of cases) assert.equal(rules.keepableUrl(value), kept, String(value).slice(0, 40));
  assert.equal(rules.shareLinkFor('javascript:alert("/img/")', true), '');
});

test('pagination from answers with and without a pagination object', () => {
  const cases = [
    [{ pagination: { total: 250.7, hasMore: true } }, 24, 24, 0, { total: 250, more: true }],
    [{}, 24, 24, 0, { total: 24, more: true }],
    [{}, 0, 24, 0, { total: 0, more: false }],
    [{}, 10, 24, 48, { total: 58, more: false }],
    [{ pagination: { total: 'x', hasMore: 'yes' } }, 24, 24, 24, { total: 48, more: true }],
    [null, 3, 24, 0, { total: 3, more: false }],
  ];
  for (const [data, rows, limit, offset, want] of cases) {
    assert.deepEqual(rules.resolvePagination(data, rows, limit, offset), want, JSON.stringify(data));
  }
  assert.deepEqual(rules.paginationFigures(24, 24, 0, 24, false),
    { start: 1, end: 24, total: 24, page: 1, pages: 1, prevDisabled: true, nextDisabled: true });
  assert.deepEqual(rules.paginationFigures(30, 12, 24, 6, false),
    { start: 25, end: 30, total: 30, page: 3, pages: 3, prevDisabled: false, nextDisabled: true });
  assert.deepEqual(rules.paginationFigures(null, 12, 12, 12, true),
    { start: 13, end: 24, total: null, page: 2, pages: null, prevDisabled: false, nextDisabled: false });
});

test('rows are known by short ids and media addresses wherever they sit', () => {
  const cases = [
    [{ slug: 'abc', cdn_url: ' https://c.test/f.png ' }, 'abc', 'https://c.test/f.png'],
    [{ shortId: '12345', id: 'x9' }, 'x9', ''],
    [{ upload: { shortId: 'nested', mediaUrl: 'https://c.test/n.mp4' }, shortId: 'own' }, 'nested', 'https://c.test/n.mp4'],
    [{ pageUrl: 'https://s.test/img/Zq9' }, 'Zq9', ''],
    [{ pageUrl: 'https://s.test/media/file.png', url: 'https://s.test/vid/v-1' }, 'v-1', ''],
    [{ url: 'https://s.test/other/v-1' }, '', ''],
    [{ shortId: 'a b', link: 'https://s.test/%E0%A4%A' }, '', ''],
    ['row', '', ''],
  ];
  for (const [row, shortId, mediaUrl] of cases) {
    assert.deepEqual(rules.dedupeKeysOf(row), { shortId, mediaUrl }, JSON.stringify(row));
  }
  assert.deepEqual(rules.normalizeRow({ slug: 'abc', src: 'https://c.test/a.png', n: 1 }),
    { slug: 'abc', src: 'https://c.test/a.png', n: 1, shortId: 'abc', directMediaUrl: 'https://c.test/a.png', mediaUrl: 'https://c.test/a.png' });
});

test('filters by kind and format', () => {
  const rows = [
    { mimeType: 'image/png', directMediaUrl: 'https://c.test/a' },
    { directMediaUrl: 'https://c.test/b.JPG' },
    { mimeType: 'video/webm', directMediaUrl: 'https://c.test/c' },
    { pageUrl: 'https://c.test/d.mkv' },
    { directMediaUrl: 'not a url' },
  ];
  const keep = (media, format) => rows.map((r) => rules.rowPassesFilters(r, media, format, library, isVideoPath));
  assert.deepEqual(keep('all', 'all'), [true, true, true, true, true]);
  assert.deepEqual(keep('images', 'all'), [true, true, false, false, false]);
  assert.deepEqual(keep('videos', 'all'), [false, false, true, true, false]);
  assert.deepEqual(keep('all', 'image/jpeg'), [false, true, false, false, false]);
  assert.deepEqual(keep('videos', 'video/x-matroska'), [false, false, false, true, false]);
});

test('size, storage, share links and download requests', () => {
  for (const [bytes, text, de] of [[0, '0 B', '0 B'], [512, '512 B', '512 B'], [1536, '1.50 KB', '1,50 KB'],
    [150 * 1024 * 1024, '150.0 MB', '150,0 MB'], [5 * 1024 ** 4, '5.00 TB', '5,00 TB'], [-1, '', ''], ['9', '', '']]) {
    assert.equal(rules.formatSize(bytes, 'en'), text.replace(' ', '\u00a0'), String(bytes));
    assert.equal(rules.formatSize(bytes, 'de'), de.replace(' ', '\u00a0'), `de ${bytes}`);
  }
  assert.deepEqual(rules.storageFigure(512, 'de'), { text: '512', unitKey: 'panel.cloud.storageUnitMB' });
  assert.deepEqual(rules.storageFigure(1536, 'de'), { text: '1,5', unitKey: 'panel.cloud.storageUnitGB' });
  assert.deepEqual(rules.storageFigure(3 * 1024 * 1024 * 1024, 'en'), { text: '3,072', unitKey: 'panel.cloud.storageUnitTB' });
  assert.equal(rules.shareLinkFor(' https://s.test/img/x ', true), 'https://s.test/vid/x');
  assert.equal(rules.shareLinkFor('https://s.test/img/x', false), 'https://s.test/img/x');
  assert.equal(rules.shareLinkFor('  ', true), '');
  assert.deepEqual(rules.downloadRequest({ mediaUrl: 'https://m.test/a', displayName: 'A', mimeType: 5, shortId: ' s ', url: 'https://p.test/img/s', created_at: 'T' }),
    { mediaUrl: 'https://m.test/a', originalName: 'A', mimeType: '', shortId: 's', pageUrl: 'https://p.test/img/s', cloudCreatedAt: 'T' });
});

test('upload toasts', () => {
  assert.equal(rules.uploadToast({ ok: true, libraryManualUpload: true }), null);
  assert.deepEqual(rules.uploadToast({ ok: true, linkCopiedToClipboard: true, path: '/a/clip.MKV' }),
    { key: 'panel.cloud.uploadSuccessWithLinkVideo', variant: 'success', durationMs: 2600 });
  assert.equal(rules.uploadToast({ ok: true, path: '/a/x.png' }).key, 'panel.cloud.uploadSuccess');
  assert.deepEqual(rules.uploadToast({ ok: false, error: ' HTTP error: status 500 ' }),
    { key: 'panel.cloud.uploadFailed', vars: { detail: 'HTTP error: status 500' }, variant: 'danger', durationMs: 3400 });
  assert.equal(rules.uploadToast({ localRecordingSave: true, ok: false }), null);
  // The user reads what happened, not the back end's text; a recording's save is no upload.
  const explain = (error) => `explained: ${error}`;
  assert.deepEqual(rules.uploadToast({ ok: false, error: 'HTTP error: status 500' }, explain).vars,
    { detail: 'explained: HTTP error: status 500' });
  const save = { localRecordingSave: true, ok: false, error: 'x\ny' };
  assert.equal(rules.uploadToast(save, explain).key, 'panel.cloud.recordingSaveFailed');
  assert.deepEqual(rules.uploadToast({ ...save, keptIn: '/tmp/pixtrove-rec-1' }, explain).vars,
    { detail: 'explained: x\ny', folder: '/tmp/pixtrove-rec-1' });
  assert.equal(rules.uploadToast({ ...save, partSaved: true }, explain).key, 'panel.cloud.recordingCutShort');
});

test('a cloud row finds the file of its upload or download on disk, never a missing one', () => {
  const hash = 'ab'.repeat(32);
  const entries = [
    { path: '/v/gone.mp4', cloudShortId: 'Gone', missingOnDisk: true },
    { path: '/v/up.mp4', cloudShortId: 'UpOne', filetype: 'video/mp4' },
    { path: '/v/down.mp4', cloudDownloadShortId: 'down1' },
    { path: '/v/byhash.mp4', cloudDownloadMediaUrlHash: hash },
    { path: '', cloudShortId: 'nopath' },
  ];
  const cases = [
    [{ shortId: 'upone' }, '', '/v/up.mp4'],
    [{ shortId: ' DOWN1 ' }, '', '/v/down.mp4'],
    [{ shortId: 'other' }, hash.toUpperCase(), '/v/byhash.mp4'],
    [{ shortId: 'gone' }, '', null],
    [{ shortId: 'nopath' }, '', null],
    [{}, '', null],
    [null, hash, null],
  ];
  for (const [row, mediaHash, path] of cases) {
    const found = rules.localEntryFor(row, entries, mediaHash);
    assert.equal(found ? found.path : null, path, JSON.stringify(row));
  }
  assert.equal(rules.localEntryFor({ shortId: 'upone' }, 'not a list', ''), null);
});
