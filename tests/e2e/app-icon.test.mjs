// The app's own icon where a person sees it: on the main window (what the window
// manager reads from _NET_WM_ICON) and in the tray.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { waitFor, withApp } from './lib/app.mjs';

const iconsDir = path.join(process.env.PIXTROVE_SOURCE_DIR || path.resolve('../..'), 'frontend', 'assets', 'icons');

const run = (cmd, args, encoding = 'utf8') => {
  try {
    return execFileSync(cmd, args, { encoding, stdio: ['ignore', 'pipe', 'ignore'], maxBuffer: 64 << 20 });
  } catch {
    return encoding ? '' : Buffer.alloc(0);
  }
};

function windowsOf(app) {
  return run('xdotool', ['search', '--onlyvisible', '--all', '--pid', String(app.proc.pid)]).split('\n').filter(Boolean);
}

const titled = (id) => run('xprop', ['-id', id, 'WM_NAME']).includes('"pixtrove.app"');

// An 8-bit RGBA PNG as written by Qt, decoded to straight RGBA rows.
function readPng(file) {
  const data = fs.readFileSync(file);
  let pos = 8;
  let width = 0;
  let height = 0;
  const idat = [];
  while (pos < data.length) {
    const length = data.readUInt32BE(pos);
    const type = data.toString('latin1', pos + 4, pos + 8);
    const body = data.subarray(pos + 8, pos + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      assert.deepEqual([body[8], body[9], body[12]], [8, 6, 0], `${file}: 8-bit RGBA, not interlaced`);
    } else if (type === 'IDAT') {
      idat.push(body);
    }
    pos += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= 4 ? out[y * stride + x - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
      const p = a + b - c;
      const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c) ? a
        : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
      const pred = [0, a, b, (a + b) >> 1, paeth][filter];
      out[y * stride + x] = (v + pred) & 0xff;
    }
  }
  return { width, height, rgba: out };
}

// _NET_WM_ICON as a list of { width, height, argb[] }.
function windowIcons(id) {
  const text = run('xprop', ['-len', '1000000000', '-id', id, '-f', '_NET_WM_ICON', '32c', '_NET_WM_ICON']);
  const numbers = (text.split('=')[1] || '').split(',').map((s) => Number(s.trim())).filter((n) => Number.isFinite(n));
  const icons = [];
  for (let i = 0; i + 2 <= numbers.length;) {
    const [width, height] = numbers.slice(i, i + 2);
    icons.push({ width, height, argb: numbers.slice(i + 2, i + 2 + width * height) });
    i += 2 + width * height;
  }
  return icons;
}

// The window's pixels through xwd, as [r, g, b] triples.
function windowPixels(id) {
  const d = run('xwd', ['-id', id, '-silent'], null);
  assert.ok(d.length > 100, 'xwd read the window');
  const field = (n) => d.readUInt32BE(n * 4);
  const [headerSize, width, height, byteOrder, bitsPerPixel, bytesPerLine, ncolors] =
    [field(0), field(4), field(5), field(7), field(11), field(12), field(19)];
  assert.equal(bitsPerPixel, 32, 'a true-colour window');
  const masks = [field(14), field(15), field(16)];
  const start = headerSize + ncolors * 12;
  const pixels = [];
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + x * 4;
      const v = byteOrder === 0 ? d.readUInt32LE(at) : d.readUInt32BE(at);
      pixels.push(masks.map((m) => ((v & m) >>> 0) / (m & -m)));
    }
  }
  return pixels;
}

test('the main window carries our icon in every packed size, and the tray shows it', async () => {
  await withApp({}, async (app) => {
    const main = await waitFor('the main window', () => windowsOf(app).find(titled), { timeout: 30000 });
    const icons = await waitFor('the window icon', () => {
      const list = windowIcons(main);
      return list.length ? list : null;
    });
    const sizes = icons.map((i) => `${i.width}x${i.height}`);
    for (const size of [16, 24, 32, 48, 64, 128, 256]) assert.ok(sizes.includes(`${size}x${size}`), `${size} px in ${sizes}`);

    for (const size of [16, 32, 64, 256]) {
      const shown = icons.find((i) => i.width === size);
      const png = readPng(path.join(iconsDir, `pixtrove-${size}.png`));
      let worst = 0;
      for (let p = 0; p < size * size; p++) {
        const argb = shown.argb[p];
        const [r, g, b, a] = png.rgba.subarray(p * 4, p * 4 + 4);
        worst = Math.max(worst, Math.abs((argb >>> 24) - a));
        // Colour only where the pixel is nearly opaque; premultiplying loses the rest.
        if (a > 250) {
          worst = Math.max(worst, Math.abs(((argb >>> 16) & 255) - r), Math.abs(((argb >>> 8) & 255) - g),
            Math.abs((argb & 255) - b));
        }
      }
      assert.ok(worst <= 3, `${size} px icon differs from the packed image by ${worst}`);
    }

    // The tray entry is the process's other window; it shows the red frame and the
    // white letter of our icon.
    const tray = await waitFor('the tray icon', () => windowsOf(app).find((w) => !titled(w)));
    const pixels = windowPixels(tray);
    const red = pixels.filter(([r, g, b]) => r > 180 && g < 100 && b < 110).length;
    const white = pixels.filter(([r, g, b]) => r > 230 && g > 230 && b > 230).length;
    assert.ok(red >= pixels.length / 20, `red pixels: ${red} of ${pixels.length}`);
    assert.ok(white >= pixels.length / 30, `white pixels: ${white} of ${pixels.length}`);
  });
});
