// The region overlay's rules on the test desktop's layout (monitor A 1280x720 at
// 0,0, monitor B 1024x768 at 1280,0; image 2304x768): start-up data, the click and
// drag rules, clamping, handles, effect rectangles, tool ranges and pixelate means.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const R = require(new URL('../../frontend/src/region-overlay/region-overlay-rules.js', import.meta.url).pathname);

const A = { x: 0, y: 0, width: 1280, height: 720 };
const B = { x: 1280, y: 0, width: 1024, height: 768 };
const view = { vw: 2304, vh: 768, coordW: 2304, coordH: 768, virtualOrigin: { x: 0, y: 0 } };
const screens = [{ bounds: A }, { bounds: B }];
const rect = (x, y, w, h) => ({ x, y, w, h });

test('start-up data: what cancels and what is filled in', () => {
  const good = { screens: [{ bounds: A }], virtualSize: { width: 2304, height: 768 } };
  const cancels = [
    null, 'text', [], { error: 'no_init', screens: [] }, { virtualSize: { width: 5, height: 5 } },
    { ...good, virtualSize: { width: 0, height: 768 } },
    { ...good, virtualSize: { width: Number.NaN, height: 768 } },
    { ...good, virtualSize: { width: '2304', height: 768 } },
    { ...good, virtualSize: null },
  ];
  for (const payload of cancels) assert.ok(R.readInit(payload).error, JSON.stringify(payload));

  const init = R.readInit({ ...good, desktopImageSize: { width: 2303.6, height: 767.5 }, virtualDesktopImagePath: '  /c/d.bmp ' });
  assert.deepEqual(init.primaryBounds, { x: 0, y: 0, width: 2304, height: 768 }, 'no primary: the whole desktop');
  assert.deepEqual(init.desktopImageSize, { width: 2304, height: 768 });
  assert.equal(init.imagePath, '/c/d.bmp');
  assert.equal(init.ready, false);
  assert.deepEqual(init.strings, {});
  const withPrimary = R.readInit({ ...good, virtualOrigin: { x: -10, y: 4 }, primaryBounds: B, ready: true, strings: { toolPen: 'Stift' } });
  assert.deepEqual(withPrimary.primaryBounds, B);
  assert.deepEqual(withPrimary.virtualOrigin, { x: -10, y: 4 });
  assert.equal(withPrimary.ready, true);
  assert.equal(R.readInit({ ...good, ready: 'true' }).ready, false, 'only exactly true reveals');
  assert.deepEqual([true, 'true', undefined].map((v) => R.readInit({ ...good, imagePending: v }).imagePending), [true, false, false]);
  assert.deepEqual(R.readInit({ ...good, primaryBounds: { y: 3 } }).primaryBounds.width, 2304);
});

test('image source: the file first, then a desktop data URL, then the first screen\'s', () => {
  const convert = (p) => `asset://localhost/${encodeURIComponent(p)}`;
  const base = { screens: [{ bounds: A, dataUrl: 'data:image/png;base64,AAA' }], virtualSize: { width: 9, height: 9 } };
  const cases = [
    [{ virtualDesktopImagePath: '/x/a b.bmp', virtualDesktopDataUrl: 'data:x' }, 'asset://localhost/%2Fx%2Fa%20b.bmp'],
    [{ virtualDesktopImagePath: '   ', virtualDesktopDataUrl: 'data:image/bmp;base64,QQ==' }, 'data:image/bmp;base64,QQ=='],
    [{ virtualDesktopDataUrl: 'http://evil/' }, 'data:image/png;base64,AAA'],
    [{ screens: [{ bounds: A, dataUrl: 'javascript:1' }] }, ''],
    [{ screens: [] }, ''],
  ];
  for (const [extra, expected] of cases) assert.equal(R.imageSource(R.readInit({ ...base, ...extra }), convert), expected);
});

test('capture size and the window-size warning', () => {
  assert.deepEqual(R.viewportSize({ width: 0, height: 5 }, { width: 2304.4, height: 767.6 }), { width: 2304, height: 768 });
  assert.deepEqual(R.viewportSize({ width: 10, height: 20 }, { width: 1, height: 1 }), { width: 10, height: 20 });
  const cases = [
    [null, ''],
    [{ physicalWidth: 0, physicalHeight: 768 }, ''],
    [{ physicalWidth: 2306, physicalHeight: 766 }, ''],
    [{ physicalWidth: 2307, physicalHeight: 768 }, '[region-overlay] window 2307x768 != capture 2304x768; keeping 1:1 capture pixels'],
    [{ physicalWidth: 3456, physicalHeight: 1152 }, '[region-overlay] window 3456x1152 != capture 2304x768; keeping 1:1 capture pixels'],
  ];
  for (const [surface, expected] of cases) assert.equal(R.sizeMismatchWarning(surface, 2304, 768), expected);
});

test('pointer mapping goes through the canvas box, so a scaled window still addresses capture pixels', () => {
  // A window at 150 %: 1536 CSS pixels wide over 2304 capture pixels.
  const box = { left: 0, top: 0, width: 1536, height: 512 };
  assert.deepEqual(R.clientToLogical(768, 256, box, 2304, 768), { x: 1152, y: 384 });
  assert.deepEqual(R.globalFromLogical(1152, 384, { ...view, virtualOrigin: { x: -100, y: 7 } }, 2304, 768), { x: 1052, y: 391 });
  assert.deepEqual(R.toolbarAnchor(A, view, 1536, 512), { left: 426.6666666666667, top: (10 / 768) * 512 });
});

test('a press travelling 5 px or less is a click; a click takes the display under it', () => {
  const anchor = { x: 100, y: 100 };
  assert.equal(R.dragMoved(anchor, 104, 103), false, 'travel 5');
  assert.equal(R.dragMoved(anchor, 104, 104), true, 'travel 5.66');
  assert.equal(R.bigEnough(R.normRect(100, 100, 104, 104)), false, '4 x 4 is dropped');
  assert.deepEqual(R.normRect(300, 200, 100, 250), rect(100, 200, 200, 50));

  const cases = [
    [[10, 10], rect(0, 0, 1280, 720)],
    [[1279.9, 0], rect(0, 0, 1280, 720)],
    [[1280, 0], rect(1280, 0, 1024, 768)],
    [[2000, 767], rect(1280, 0, 1024, 768)],
    [[100, 740], rect(0, 0, 1280, 720)], // below A, on no monitor: the first screen
  ];
  for (const [[x, y], expected] of cases) assert.deepEqual(R.displayRectAt(screens, x, y, view), expected, `${x},${y}`);
  const shifted = { ...view, virtualOrigin: { x: -1920, y: 0 } };
  assert.deepEqual(R.displayRectAt([{ bounds: { x: -1920, y: 0, width: 1920, height: 768 } }, { bounds: { x: 0, y: 0, width: 384, height: 768 } }],
    1930, 5, shifted), rect(1920, 0, 384, 768));
  assert.equal(R.displayRectAt([], 1, 1, view), null);
});

test('fitting a rectangle into the overlay', () => {
  const cases = [
    [rect(10, 10, 100, 50), rect(10, 10, 100, 50)],
    [rect(-20, -5, 100, 50), rect(0, 0, 100, 50)],
    [rect(2250, 700, 100, 100), rect(2204, 668, 100, 100)],
    [rect(5, 5, 3, 2), rect(5, 5, 8, 8)],
    [rect(0, 0, 5000, 5000), rect(0, 0, 2304, 768)],
    [rect(2303, 767, 1, 1), rect(2296, 760, 8, 8)],
  ];
  for (const [input, expected] of cases) assert.deepEqual(R.clampRectToViewport(input, 2304, 768), expected, JSON.stringify(input));
});

test('handle hits: corners before edges, edges within the selection, move well inside', () => {
  const sel = rect(100, 100, 200, 100); // right 300, bottom 200
  const cases = [
    [[100, 100], 'nw'], [[93, 107], 'nw'], [[307, 93], 'ne'], [[100, 200], 'sw'], [[300, 200], 'se'],
    [[200, 94], 'n'], [[200, 206], 's'], [[95, 150], 'w'], [[305, 150], 'e'],
    [[200, 150], 'move'], [[107.5, 150], 'move'], [[107, 150], 'w'],
    [[92, 150], null], [[200, 208], null], [[50, 50], null],
  ];
  for (const [[x, y], kind] of cases) assert.equal(R.hitHandle(sel, x, y), kind, `${x},${y}`);
  // A small selection: every point is near some edge; corners still win.
  assert.equal(R.hitHandle(rect(100, 100, 8, 8), 104, 104), 'nw');
  assert.deepEqual(['nw', 'se', 'ne', 'sw', 'n', 's', 'e', 'w', 'move', null].map(R.handleCursor),
    ['nwse-resize', 'nwse-resize', 'nesw-resize', 'nesw-resize', 'ns-resize', 'ns-resize', 'ew-resize', 'ew-resize', 'move', 'default']);
  assert.equal(R.handlePoints(sel).length, 8);
});

test('handle drags: flips past the opposite corner, edges stop at 8 px, moves stay inside', () => {
  const start = rect(100, 100, 200, 100);
  const drag = (kind, lx, ly, startMx = 0, startMy = 0) => R.adjustRect({ kind, startRect: start, startMx, startMy }, lx, ly, 2304, 768);
  const cases = [
    [['nw', 400, 260], rect(300, 200, 100, 60)], // past se: flipped
    [['nw', 50, 60], rect(50, 60, 250, 140)],
    [['se', 40, 30], rect(40, 30, 60, 70)], // past nw: flipped
    [['ne', 350, 120], rect(100, 120, 250, 80)],
    [['sw', 90, 500], rect(90, 100, 210, 400)],
    [['n', 200, 199], rect(100, 192, 200, 8)], // never under 8 high
    [['n', 200, -40], rect(100, 0, 200, 200)],
    [['s', 200, 101], rect(100, 100, 200, 8)],
    [['s', 200, 5000], rect(100, 100, 200, 668)],
    [['e', 90, 150], rect(100, 100, 8, 100)],
    [['w', 299, 150], rect(292, 100, 8, 100)],
    [['move', 2500, 150, 200, 150], rect(2104, 100, 200, 100)],
    [['move', 150, -100, 200, 150], rect(50, 0, 200, 100)],
    [['nw', 300, 200], rect(300, 200, 8, 8)], // onto the opposite corner: the minimum size there
  ];
  for (const [args, expected] of cases) assert.deepEqual(drag(...args), expected, args.join(' '));
});

test('whole-pixel rectangles for saving and for effects', () => {
  const save = [
    [rect(0, 0, 2304, 768), rect(0, 0, 2304, 768)],
    [rect(10.4, 20.6, 100.2, 50.1), rect(10, 20, 101, 51)],
    [rect(2304, 768, 8, 8), rect(2304, 768, 0, 0)],
    [rect(2303.5, 767.5, 0.2, 0.2), rect(2303, 767, 1, 1)],
  ];
  for (const [input, expected] of save) assert.deepEqual(R.saveRect(input, 2304, 768), expected, JSON.stringify(input));

  const effect = [
    [rect(10, 10, 3, 10), null], // 3 x 10: ignored
    [rect(10, 10, 4, 4), rect(10, 10, 4, 4)],
    [rect(10.5, 10.5, 3, 3), rect(10, 10, 4, 4)],
    [rect(2302, 760, 10, 10), null],
    [rect(-5, -5, 20, 20), rect(0, 0, 15, 15)],
  ];
  for (const [input, expected] of effect) assert.deepEqual(R.effectRect(input, 2304, 768), expected, JSON.stringify(input));

  assert.deepEqual(R.clipEffect(rect(2300, 0, 30, 30), 2304, 768), rect(2300, 0, 4, 30));
  assert.equal(R.clipEffect(rect(2301, 0, 30, 30), 2304, 768), null);
  assert.equal(R.clipEffect(rect(0, 0, 1.5, 30), 2304, 768, 2), null);
  assert.deepEqual(R.previewInSelection({ x: 150, y: 150 }, 900, 20, rect(100, 100, 200, 100)), rect(150, 100, 150, 50));
  assert.equal(R.insideRect(rect(100, 100, 200, 100), 300, 150), false, 'right edge exclusive');
  assert.equal(R.insideRect(rect(100, 100, 200, 100), 100, 100), true, 'top-left inclusive');
  assert.deepEqual(R.penPixel(-3.2, 800.7, 2304, 768), { x: 0, y: 767 });
});

test('tool values: ranges, rounding and what a bad value gives', () => {
  const cases = [
    [R.penWidthValue, [['12', 12], ['abc', 3], ['', 0 + 1], [0, 1], [60, 48], [2.5, 2.5]]],
    [R.blurStrengthValue, [['12.6', 13], [0, 1], [41, 40], ['x', 8]]],
    [R.pixelBlockValue, [['14', 14], [3, 4], [57, 56], [10.5, 11], ['x', 14]]],
    [R.blurRadius, [[0.2, 0.5], [8, 8], [60, 48]]],
    [R.pixelBlockSize, [[1, 2], [13.5, 14], [56, 56]]],
    [R.penDotRadius, [[1, 1], [3, 1.5], [48, 24]]],
  ];
  for (const [fn, table] of cases) {
    for (const [input, expected] of table) assert.equal(fn(input), expected, `${fn.name}(${JSON.stringify(input)})`);
  }
});

test('pixelate: blocks from the top-left, cut at the edges, truncated means per channel', () => {
  const blocks = R.pixelateBlocks(30, 20, 14).map((b) => `${b.w}x${b.h}`);
  assert.deepEqual(blocks, ['14x14', '14x14', '2x14', '14x6', '14x6', '2x6']);

  // 3 x 2 pixels, blocks of 2: a 2 x 2 block and a 1 x 2 block.
  const data = Uint8ClampedArray.from([
    0, 10, 255, 255, 1, 11, 254, 255, 7, 7, 7, 0,
    1, 10, 0, 255, 1, 10, 0, 254, 9, 8, 7, 3,
  ]);
  R.pixelateData(data, 3, 2, 2);
  const means = [0, 10, 127, 254]; // (0+1+1+1)/4 = 0.75, (255+254+0+0)/4 = 127.25, (255*3+254)/4 = 254.75
  const right = [8, 7, 7, 1];
  assert.deepEqual([...data], [...means, ...means, ...right, ...means, ...means, ...right]);
});

test('size label and chip position', () => {
  assert.equal(R.sizeLabel(100.4, 49.5), '100 \u00d7 50');
  assert.deepEqual(R.chipPosition(10, 10, 60, 2304, 768), { x: 14, y: 14 });
  assert.deepEqual(R.chipPosition(2290, 760, 60, 2304, 768), { x: 2226, y: 744 });
  assert.deepEqual(R.chipPosition(-10, -10, 60, 2304, 768), { x: 2, y: 2 });
});
