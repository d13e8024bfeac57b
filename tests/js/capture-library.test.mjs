// The pure rules of the capture library pages: media classes and format filters,
// page sizes and pagination, sizes, path comparison and selection, video-still
// keys and caches, the player's time text, the lens and the upload toasts.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

// Runs page scripts in one bare window and hands back that window.
function loadPageScripts(...names) {
  const window = { document: {} };
  const context = vm.createContext({ window, console, URL });
  for (const name of names) {
    vm.runInContext(readFileSync(new URL(`../../frontend/src/main/${name}`, import.meta.url), 'utf8'), context);
  }
  return window;
}

const win = loadPageScripts('number-format.js', 'user-error-text.js', 'video-thumbnail.js', 'library-rules.js', 'pixtrove-capture-video-player.js',
  'capture-viewer.js', 'captures-actions.js');
const R = win.PixtroveLibraryRules;
const V = win.PixtroveVideoThumb;

describe('media class and format sub-filter', () => {
  it('classes an entry by its MIME type, then its extension', () => {
    const cases = [
      ['/a/shot.png', 'image/png', 'image'],
      ['/a/clip.MP4', 'image/png', 'video'],
      ['/a/clip.m4v', '', 'video'],
      ['/a/pic.bmp', '', 'image'],
      ['/a/notes.txt', 'application/octet-stream', ''],
      ['/a/noext', 'video/webm', 'video'],
      ['/a.dir/file', '', ''],
      ['C:\\x\\y.JPEG', '', 'image'],
    ];
    for (const [p, ft, cls] of cases) assert.equal(R.libraryMediaClass(p, ft), cls, `${p} ${ft}`);
  });

  it('infers the canonical MIME type in the order of its tests', () => {
    const cases = [
      ['mp4', 'image/png', 'video', 'video/mp4'],
      ['mov', '', 'video', 'video/quicktime'],
      ['bin', 'video/avi', 'video', 'video/x-msvideo'],
      ['', 'video/vnd.msvideo', 'video', 'video/x-msvideo'],
      ['', 'Video/X-Matroska ', 'video', 'video/x-matroska'],
      ['ogv', 'video/ogg', 'video', ''],
      ['jpg', '', 'image', 'image/jpeg'],
      ['', 'image/jpg', '', 'image/jpeg'],
      ['bmp', 'image/bmp', 'image', ''],
      ['png', '', '', ''],
    ];
    for (const [ext, mime, cls, want] of cases) assert.equal(R.inferCanonicalLibraryMime(ext, mime, cls), want, `${ext} ${mime} ${cls}`);
  });

  it('coerces a stored sub-filter for the media filter', () => {
    const cases = [
      [undefined, 'all', 'all'],
      [' VIDEO/MP4 ', 'all', 'video/mp4'],
      ['video/mp4', 'images', 'all'],
      ['image/gif', 'videos', 'all'],
      ['image/gif', 'images', 'image/gif'],
      ['image/bmp', 'all', 'all'],
      ['', 'all', 'all'],
    ];
    for (const [raw, media, want] of cases) assert.equal(R.coerceLibraryMimeSubfilterForMainMedia(raw, media), want, `${raw} ${media}`);
  });

  it('matches rows against the sub-filter', () => {
    assert.equal(R.libraryRowMatchesMimeSubfilter('all', ''), true);
    assert.equal(R.libraryRowMatchesMimeSubfilter(' Video/MP4', 'video/mp4'), true);
    assert.equal(R.libraryRowMatchesMimeSubfilter('image/png', ''), false);
    assert.equal(R.libraryRowMatchesMimeSubfilter('image/png', 'image/jpeg'), false);
  });

  it('builds the select per media filter and answers what it shows', () => {
    const doc = {
      createElement: (tag) => ({
        tag, children: [], value: '', label: '', textContent: '',
        appendChild(c) { this.children.push(c); },
      }),
    };
    const select = {
      ownerDocument: doc,
      children: [],
      replaceChildren(...c) { this.children = c; },
      appendChild(c) { this.children.push(c); },
      append(...c) { this.children.push(...c); },
      set value(v) { this.v = this.children.some((o) => o.value === v || (o.children || []).some((x) => x.value === v)) ? v : ''; },
      get value() { return this.v; },
    };
    assert.equal(R.rebuildLibraryMimeSubfilterSelect(select, 'all', 'video/webm', (s) => s), 'video/webm');
    assert.deepEqual(select.children.map((c) => c.tag), ['option', 'optgroup', 'optgroup']);
    assert.deepEqual(select.children[2].children.map((c) => c.value), [...R.VIDEO_MIMES]);
    assert.equal(R.rebuildLibraryMimeSubfilterSelect(select, 'images', 'video/webm', (s) => s), 'all');
    assert.deepEqual(select.children.map((c) => c.value), ["all", ...R.IMAGE_MIMES]);
    assert.equal(select.children[1].textContent, 'mimeFormatPng');
  });
});

describe('page size and pagination', () => {
  it('clamps the stored page size', () => {
    const cases = [[24, 24], [0, 1], [250, 100], [12.4, 12], ['48', 48], [null, 24], [undefined, 24], ['x', 24], [NaN, 24], ['', 24], [true, 24]];
    for (const [v, want] of cases) assert.equal(R.clampLibraryPageSize(v), want, String(v));
  });

  it('offers the presets up to the total plus the total itself', () => {
    const cases = [[30, [12, 24, 30]], [10, [10]], [24, [12, 24]], [500, [12, 24, 48, 96, 100]], [100, [12, 24, 48, 96, 100]], [1, [1]], [0, []]];
    for (const [total, want] of cases) assert.deepEqual([...R.libraryPageSizeChoices(total)], want, String(total));
  });

  it('picks a page size that fits the entries passing the filters', () => {
    const cases = [
      [24, 30, 24], [24, 10, 10], [10, 30, 30], [48, 30, 30], [100, 500, 100],
      [13, 500, 12], [5, 500, 100], [60, 500, 48], [24, 1, 1], [99, 40, 40],
    ];
    for (const [size, total, want] of cases) assert.equal(R.chooseLibraryPageSize(size, total), want, `${size} of ${total}`);
  });

  it('lowers a page index past the end and gives the bar its figures', () => {
    assert.deepEqual({ ...R.libraryPageSlice(1, 30, 24) }, { pageIndex: 1, start: 24, end: 30 });
    assert.deepEqual({ ...R.libraryPageSlice(5, 30, 24) }, { pageIndex: 1, start: 24, end: 30 });
    assert.deepEqual({ ...R.libraryPageSlice(3, 0, 24) }, { pageIndex: 0, start: 0, end: 0 });
    assert.deepEqual({ ...R.libraryPaginationFigures(30, 24, 24, 6) }, {
      hidden: false, start: 25, end: 30, total: 30, page: 2, pages: 2, prevDisabled: false, nextDisabled: true,
    });
    assert.deepEqual({ ...R.libraryPaginationFigures(30, 24, 0, 24) }, {
      hidden: false, start: 1, end: 24, total: 30, page: 1, pages: 2, prevDisabled: true, nextDisabled: false,
    });
    assert.equal(R.libraryPaginationFigures(0, 24, 0, 0).hidden, true);
    assert.equal(R.libraryPaginationFigures(5, 24, 0, 0).start, 0);
  });

  it('formats sizes with 1024 as the step, in the language asked for', () => {
    const cases = [[0, '0 B'], [1023, '1,023 B'], [1536, '1.50 KB'], [102400, '100.0 KB'], [5 * 1024 ** 3, '5.00 GB'],
      [3 * 1024 ** 4, '3.00 TB'], [-1, ''], [undefined, ''], [NaN, '']];
    for (const [bytes, want] of cases) assert.equal(R.formatLibraryFileSize(bytes), want.replace(' ', '\u00a0'), String(bytes));
    assert.equal(R.formatLibraryFileSize(14705, 'de'), '14,36\u00a0KB');
    assert.equal(R.formatLibraryFileSize(14705, 'en'), '14.36\u00a0KB');
  });
});

describe('paths, uploads and selection', () => {
  it('compares capture paths exactly on Linux and without case on Windows', () => {
    const cases = [
      [' /a/B.png ', '/a/B.png', 'linux', true],
      ['/a/b.png', '/a/B.png', 'linux', false],
      ['C:\\A.PNG', 'c:\\a.png', 'win32', true],
      ['', '', 'linux', false],
      ['  ', '/a', 'win32', false],
    ];
    for (const [a, b, platform, want] of cases) assert.equal(R.pathsEquivalentCapturePaths(a, b, platform), want, `${a} ${b} ${platform}`);
  });

  it('keeps each removal target once, in its first form', () => {
    assert.deepEqual([...R.uniqueCapturePaths([' /a.png', '/A.png', '/a.png', '', '  '], 'linux')], ['/a.png', '/A.png']);
    assert.deepEqual([...R.uniqueCapturePaths(['C:\\A.png', 'c:\\a.PNG'], 'win32')], ['C:\\A.png']);
  });

  it('tells which uploads a path allows and what the remove-selected item names', () => {
    const cases = [['/v/a.MKV', 'video'], ['/i/a.jpeg', 'image'], ['/i/a.bmp', ''], ['/x/a', ''], ['/v/a.m4v', '']];
    for (const [p, want] of cases) assert.equal(R.uploadKindForPath(p), want, p);
    const mime = { '/a.png': 'image/png', '/b.mp4': 'video/mp4', '/c.webm': '' };
    assert.equal(R.removalTargetsKind(['/b.mp4', '/c.webm'], (p) => mime[p]), 'videos');
    assert.equal(R.removalTargetsKind(['/a.png', '/b.mp4'], (p) => mime[p]), 'mixed');
    assert.equal(R.removalTargetsKind(['/a.png', '/d.gif'], (p) => mime[p] || ''), 'images');
  });

  it('selects ranges from the anchor and toggles single paths', () => {
    const page = ['/1', '/2', '/3', '/4'];
    assert.deepEqual([...R.selectionRange(page, 3, 1)], ['/2', '/3', '/4']);
    assert.deepEqual([...R.selectionRange(page, null, 2)], ['/3']);
    assert.deepEqual([...R.selectionRange(page, 9, 0)], ['/1']);
    const selection = new Set(['/other-page']);
    assert.equal(R.toggleSelection(selection, ' /2 ', 'linux'), true);
    assert.equal(R.toggleSelection(selection, '/2', 'linux'), false);
    assert.deepEqual([...selection], ['/other-page']);
  });
});

describe('video stills', () => {
  it('hashes with 32-bit FNV-1a over UTF-16 code units', () => {
    const cases = [['', '811c9dc5'], ['a', 'e40c292c'], ['foobar', 'bf9cf968'], ['\u00e9', V.fnv1a32('\u00e9')]];
    for (const [input, want] of cases) assert.equal(V.fnv1a32(input), want, JSON.stringify(input));
    // One code unit above 255 mixes in whole, not as UTF-8 bytes.
    assert.notEqual(V.fnv1a32('\u0101'), V.fnv1a32('\u0001'));
    assert.equal(V.fnv1a32('\u{1F600}').length, 8);
  });

  it('builds cache keys with exact paths, checksum or size, and cloud ids', () => {
    const sum = 'AB'.repeat(32);
    const cases = [
      [['/V/Clip.mp4', sum, 10], `v1|/V/Clip.mp4|${sum.toLowerCase()}`],
      [[' /v/clip.mp4 ', 'abc', 2048.9], 'v1|/v/clip.mp4|s:2048'],
      [['/v/clip.mp4', undefined, '12'], 'v1|/v/clip.mp4|s:0'],
      [['/v/clip.mp4', `${sum}0`, undefined], 'v1|/v/clip.mp4|s:0'],
    ];
    for (const [args, want] of cases) assert.equal(V.buildLocalCaptureThumbCacheKey(...args), want);
    const url = 'https://cdn.example/m/1.mp4';
    const h = V.fnv1a32(url);
    assert.equal(V.buildCloudVideoThumbCacheKey(' Ab1 ', ` ${url} `, 7), `cv|v1|Ab1|${h}|s:7`);
    assert.equal(V.buildCloudVideoThumbCacheKey('', url, null), `cv|v1|u${h}|${h}|s:0`);
    assert.equal(V.buildCloudVideoThumbCacheKey('x', '  ', 1), null);
  });

  it('takes the still 2 % into the video within its bounds', () => {
    const cases = [[10, 0.2], [0.06, 0.05], [NaN, 0.08], [Infinity, 0.08], [0, 0.08], [1000, 20], [1, 0.05], [0.1, 0.05]];
    for (const [duration, want] of cases) assert.ok(Math.abs(V.stillSeekTime(duration) - want) < 1e-9, `${duration} -> ${V.stillSeekTime(duration)}`);
  });

  it('makes stills of the thumbnails\' size: the longer side at most 320 px, the shape kept, never enlarged', () => {
    const cases = [[1280, 720, 320, 180], [3840, 2160, 320, 180], [1080, 1920, 180, 320], [320, 180, 320, 180],
      [100, 50, 100, 50], [2000, 1, 320, 1], [641, 359, 320, 179]];
    for (const [w, h, width, height] of cases) assert.deepEqual({ ...V.stillSize(w, h) }, { width, height }, `${w}x${h}`);
  });

  it('reads a frame\'s own planes into the still: limited and full range, BT.601 and BT.709, I420 and NV12, each box averaged', () => {
    // A 4x2 frame: its left half white, its right half a saturated colour, made
    // into a 2x1 still.
    const i420 = (y, u, v, yl, ul, vl) => ({
      data: Uint8Array.from([yl, yl, y, y, yl, yl, y, y, ul, u, vl, v]),
      layout: [{ offset: 0, stride: 4 }, { offset: 8, stride: 2 }, { offset: 10, stride: 2 }],
    });
    const nv12 = (y, u, v, yl, ul, vl) => ({
      data: Uint8Array.from([yl, yl, y, y, yl, yl, y, y, ul, vl, u, v]),
      layout: [{ offset: 0, stride: 4 }, { offset: 8, stride: 4 }],
    });
    const near = (got, want) => got.every((c, i) => Math.abs(c - want[i]) <= 2);
    const cases = [
      // [format, planes, colour space, left pixel, right pixel]
      ['I420', i420(63, 102, 240, 235, 128, 128), { matrix: 'bt709', fullRange: false }, [255, 255, 255, 255], [255, 0, 0, 255]],
      ['NV12', nv12(63, 102, 240, 235, 128, 128), { matrix: 'bt709', fullRange: false }, [255, 255, 255, 255], [255, 0, 0, 255]],
      ['I420', i420(81, 90, 240, 16, 128, 128), { matrix: 'smpte170m', fullRange: false }, [0, 0, 0, 255], [255, 0, 0, 255]],
      ['I420', i420(76, 85, 255, 255, 128, 128), { matrix: 'bt470bg', fullRange: true }, [255, 255, 255, 255], [255, 0, 0, 255]],
    ];
    for (const [format, { data, layout }, colorSpace, left, right] of cases) {
      const out = new Uint8ClampedArray(8);
      V.yuvToRgba(format, data, layout, 4, 2, colorSpace, 2, 1, out);
      assert.ok(near([...out.slice(0, 4)], left) && near([...out.slice(4)], right), `${format} ${JSON.stringify(colorSpace)}: ${[...out]}`);
    }
    // A box of black and white luma averages to mid grey.
    const out = new Uint8ClampedArray(4);
    V.yuvToRgba('I420', Uint8Array.from([16, 235, 16, 235, 128, 128]), [{ offset: 0, stride: 2 }, { offset: 4, stride: 1 }, { offset: 5, stride: 1 }],
      2, 2, { matrix: 'bt709', fullRange: false }, 1, 1, out);
    assert.ok(near([...out], [128, 128, 128, 255]), `${[...out]}`);
    // Large boxes are sampled on a grid: a 400x200 red frame made into a 4x2 still stays red.
    const [w, h] = [400, 200];
    const big = new Uint8Array(w * h * 1.5);
    big.fill(63, 0, w * h);
    big.fill(102, w * h, w * h * 1.25);
    big.fill(240, w * h * 1.25);
    const bigOut = new Uint8ClampedArray(4 * 8);
    V.yuvToRgba('I420', big, [{ offset: 0, stride: w }, { offset: w * h, stride: w / 2 }, { offset: w * h * 1.25, stride: w / 2 }],
      w, h, { matrix: 'bt709', fullRange: false }, 4, 2, bigOut);
    for (let i = 0; i < 8; i += 1) assert.ok(near([...bigOut.slice(4 * i, 4 * i + 4)], [255, 0, 0, 255]), `${[...bigOut]}`);
  });

  it('knows video paths and URLs by their extension', () => {
    const cases = [['/a/b.OGV', true], ['https://h/x.webm?sig=1.png', true], ['/a/b.png', false], ['', false], ['/a.mp4/b', false]];
    for (const [p, want] of cases) assert.equal(V.isVideoPath(p), want, p);
  });

  it('drops the least recently used still past the cap', () => {
    const lru = new V.LruCache(V.MEMORY_CAP);
    for (let i = 0; i < 200; i += 1) lru.set(`k${i}`, `v${i}`);
    assert.equal(lru.get('k0'), 'v0');
    lru.set('k200', 'v200');
    assert.equal(lru.size, 200);
    assert.equal(lru.get('k1'), undefined);
    assert.equal(lru.get('k0'), 'v0');
    lru.set('k2', 'again');
    lru.set('k201', 'v201');
    assert.equal(lru.get('k2'), 'again');
    assert.equal(lru.get('k3'), undefined);
  });
});

describe('viewer and player', () => {
  it('writes the time as minutes and seconds', () => {
    const P = win.PixtroveCaptureVideoPlayer;
    const cases = [[75, '1:15'], [3725, '62:05'], [0, '0:00'], [-1, '0:00'], [NaN, '0:00'], [59.99, '0:59']];
    for (const [s, want] of cases) assert.equal(P.formatPlayerTime(s), want, String(s));
    assert.equal(P.playerTimeText(5, 75), '0:05 / 1:15');
    assert.equal(P.playerTimeText(5, 0), '0:05');
  });

  it('reads the lens settings with their rules and defaults', () => {
    const C = win.PixtroveCaptureViewer;
    assert.deepEqual({ ...C.magnifierConfig(undefined) }, {
      enabled: false, invertScroll: true, nearestNeighbor: false, squareLens: false, zoom: 2, size: 100, zoomSpeed: 0.5,
    });
    const c = C.magnifierConfig({
      captureViewerMagnifierEnabled: 'yes', captureViewerMagnifierInvertScroll: false, captureViewerMagnifierZoom: 80,
      captureViewerMagnifierSize: 49.6, captureViewerMagnifierZoomSpeed: 0.123, captureViewerMagnifierSquareLens: true,
    });
    assert.deepEqual([c.enabled, c.invertScroll, c.zoom, c.size, c.zoomSpeed, c.squareLens], [false, false, 50, 50, 0.12, true]);
    assert.equal(C.magnifierConfig({ captureViewerMagnifierZoom: '3' }).zoom, 2);
  });

  it('zooms and sizes the lens by wheel steps', () => {
    const C = win.PixtroveCaptureViewer;
    const plain = { invertScroll: false, zoomSpeed: 0.5 };
    const lines = C.lensAfterWheel({ zoom: 2, size: 100 }, { deltaY: 3, deltaMode: 1, shiftKey: false }, plain);
    assert.ok(Math.abs(lines.zoom - 2.24) < 1e-9);
    assert.equal(C.lensAfterWheel({ zoom: 50, size: 100 }, { deltaY: 100, deltaMode: 0 }, plain).zoom, 50);
    const inverted = { invertScroll: true, zoomSpeed: 1 };
    assert.equal(C.lensAfterWheel({ zoom: 2, size: 60 }, { deltaY: 100, deltaMode: 0, shiftKey: true }, inverted).size, 50);
    assert.equal(C.lensAfterWheel({ zoom: 2, size: 100 }, { deltaY: 1, deltaMode: 2, shiftKey: true }, inverted).size, 76);
    assert.equal(C.primaryMime(' Video/MP4 ; codecs=avc1'), 'video/mp4');
  });

  it('chooses the upload toast from the first row that holds', () => {
    const T = win.PixtroveCaptureActions.uploadToastFor;
    const cases = [
      [{ ok: true, reconciledFromRemote: true, skippedDuplicate: true }, true, 'panel.captures.uploadReconciledFromRemoteVideo'],
      [{ ok: true, skippedDuplicate: true, linkCopiedToClipboard: true }, false, 'panel.captures.uploadSkippedDuplicate'],
      [{ ok: true, linkCopiedToClipboard: true }, true, 'panel.cloud.uploadSuccessWithLinkVideo'],
      [{ ok: true }, false, 'panel.cloud.uploadSuccess'],
      [{ ok: 'true', reconciledFromRemote: true }, false, 'panel.captures.uploadFailed'],
    ];
    for (const [payload, video, key] of cases) assert.equal(T(payload, video)[0], key, JSON.stringify(payload));
    assert.deepEqual([...T({ ok: false }, false)].slice(1), ['danger', 3400]);
  });
});
