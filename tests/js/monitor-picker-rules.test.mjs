// The monitor picker page's rules: wrapping selection, which initial data is used,
// the defaults, and the part of the desktop image a card without a preview shows.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const rules = require(path.join(root, 'frontend/src/monitor-picker/monitor-picker-rules.js'));

describe('monitor picker rules', () => {
  it('wraps the selection both ways', () => {
    for (const [i, n, want] of [[-1, 3, 2], [3, 3, 0], [1, 3, 1], [-4, 3, 2], [7, 3, 1], [0, 0, 0], [-1, 1, 0]]) {
      assert.equal(rules.wrapIndex(i, n), want, `${i} of ${n}`);
    }
  });

  it('uses only data that is ready, with defaults for what is missing', () => {
    const cases = [
      [{ error: 'no_init' }, 'init aborted', 'no_init'],
      [null, 'init aborted', 'no payload'],
      ['text', 'init aborted', 'no payload'],
      [{ ready: 'true', monitors: [] }, 'init aborted: ready !== true'],
      [{ ready: 1 }, 'init aborted: ready !== true'],
    ];
    for (const [answer, reason, detail] of cases) {
      const r = rules.readInit(answer);
      assert.equal(r.usable, false, JSON.stringify(answer));
      assert.equal(r.reason, reason);
      if (detail) assert.equal(r.detail, detail);
    }
    const bare = rules.readInit({ ready: true, strings: { title: 5, save: '' }, virtualSize: { width: 'x' } });
    assert.equal(bare.usable, true);
    assert.deepEqual(bare.monitors, []);
    assert.deepEqual(bare.strings, { title: '', hint: '', save: 'Save', cancel: 'Cancel' });
    assert.deepEqual(bare.origin, { x: 0, y: 0 });
    assert.deepEqual(bare.size, { width: 1, height: 1 });
    assert.equal(bare.desktopDataUrl, '');
    const full = rules.readInit({
      ready: true, virtualDesktopDataUrl: '  data:image/jpeg;base64,AAAA ', virtualDesktopImagePath: '/c/p.jpg',
      strings: { title: 'Monitor auswählen', save: 'Abspeichern', cancel: 'Abbrechen', hint: 'h' },
    });
    assert.equal(full.desktopDataUrl, 'data:image/jpeg;base64,AAAA');
    assert.equal(full.desktopImagePath, '/c/p.jpg');
    assert.equal(full.strings.save, 'Abspeichern');
    assert.equal(rules.readInit({ ready: true, virtualDesktopDataUrl: 'blob:x' }).desktopDataUrl, '');
  });

  it('takes a card preview only as an image data URL with numeric bounds', () => {
    const bounds = { x: 0, y: 0, width: 1280, height: 720 };
    assert.deepEqual(rules.ownPreview({ previewDataUrl: 'data:image/jpeg;base64,AA', bounds }),
      { url: 'data:image/jpeg;base64,AA', width: 1280, height: 720 });
    assert.equal(rules.ownPreview({ previewDataUrl: '', bounds }), null);
    assert.equal(rules.ownPreview({ previewDataUrl: 'https://x/y.jpg', bounds }), null);
    assert.equal(rules.ownPreview({ previewDataUrl: 'data:image/jpeg;base64,AA', bounds: { width: '1' } }), null);
  });

  it('cuts a monitor out of the desktop image', () => {
    const cases = [
      // Left of the primary monitor: origin (-1920, 0), image as large as the desktop.
      [[3840, 1080, { x: -1920, y: 0, width: 1920, height: 1080 }, { x: -1920, y: 0 }, { width: 3840, height: 1080 }],
        { sx: 0, sy: 0, sw: 1920, sh: 1080, tw: 960, th: 540 }],
      // The test desktop's second monitor in an image of half the size.
      [[1152, 384, { x: 1280, y: 0, width: 1024, height: 768 }, { x: 0, y: 0 }, { width: 2304, height: 768 }],
        { sx: 640, sy: 0, sw: 512, sh: 384, tw: 512, th: 384 }],
      // Bounds beyond the image are clamped to at least one pixel inside it.
      [[100, 50, { x: 500, y: -20, width: 10, height: 10 }, { x: 0, y: 0 }, { width: 100, height: 50 }],
        { sx: 99, sy: 0, sw: 1, sh: 10, tw: 1, th: 10 }],
    ];
    for (const [args, want] of cases) assert.deepEqual(rules.cutRect(...args), want);
    assert.equal(rules.cutRect(100, 50, { x: 0, y: 0, width: '1', height: 1 }, { x: 0, y: 0 }, { width: 1, height: 1 }), null);
  });

  it('knows the four keys of the active picker', () => {
    assert.deepEqual(['Escape', 'Enter', 'ArrowRight', 'ArrowLeft', 'a', 'Tab'].map(rules.keyAction),
      ['cancel', 'save', 'next', 'previous', null, null]);
  });
});
