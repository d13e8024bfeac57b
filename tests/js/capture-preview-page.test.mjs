// The capture preview page's rules: the display time's clamp, the hint, which
// start-up data is usable, and the hide timer's pause and re-arm on a fake clock.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const page = require(path.join(root, 'frontend/src/capture-preview/capture-preview-page.js'));

class FakeClock {
  constructor() {
    this.time = 0;
    this.timers = new Map();
    this.nextId = 1;
  }
  now() { return this.time; }
  setTimeout(fn, ms) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.time + ms, fn });
    return id;
  }
  clearTimeout(id) { this.timers.delete(id); }
  advanceTo(t) {
    for (;;) {
      const due = [...this.timers.entries()].filter(([, x]) => x.at <= t).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.time = due[1].at;
      due[1].fn();
    }
    this.time = t;
  }
}

describe('capture preview page', () => {
  it('clamps the display time to 1.5 s .. 120 s, 4.5 s when missing, zero or not a number', () => {
    const cases = [
      [undefined, 4500], [0, 4500], [null, 4500], ['3000', 4500], [NaN, 4500], [Infinity, 4500],
      [1000, 1500], [4500, 4500], [600000, 120000], [-5, 1500], [2000.5, 2000.5], [120000, 120000],
    ];
    for (const [value, ms] of cases) assert.equal(page.displayDuration(value), ms, String(value));
  });

  it('uses the hint trimmed, or "Click to open"', () => {
    assert.equal(page.hintText('  Klik om te openen in Pixtrove \n'), 'Klik om te openen in Pixtrove');
    for (const v of ['', '   ', undefined, 42, null]) assert.equal(page.hintText(v), 'Click to open');
  });

  it('refuses start-up data with an error or without a data URL', () => {
    const cases = [
      [{ previewDataUrl: 'data:image/jpeg;base64,AA==' }, true],
      [{ previewDataUrl: 'data:x' }, true],
      [{ error: 'no_init' }, false],
      [{ error: 'x', previewDataUrl: 'data:image/jpeg;base64,AA==' }, false],
      [{}, false],
      [{ previewDataUrl: 'https://example.test/a.jpg' }, false],
      [{ previewDataUrl: 42 }, false],
    ];
    for (const [init, usable] of cases) assert.equal(page.usableInit(init), usable, JSON.stringify(init));
  });

  // Hover spans in a 4.5 s toast: when it hides.
  const hideTime = (hovers) => {
    const clock = new FakeClock();
    let hiddenAt = null;
    const timer = page.createHideTimer(clock, () => { hiddenAt = clock.now(); });
    timer.arm(4500);
    for (const [enter, leave] of hovers) {
      clock.advanceTo(enter);
      if (hiddenAt !== null) break;
      timer.pause();
      clock.advanceTo(leave);
      timer.resume();
    }
    clock.advanceTo(200000);
    return hiddenAt;
  };

  it('pauses while hovered and re-arms with what is left, at least 500 ms', () => {
    assert.equal(hideTime([]), 4500);
    assert.equal(hideTime([[1000, 10000]]), 10500, 'left after the deadline: 500 ms more');
    assert.equal(hideTime([[1000, 3000]]), 4500, 'the first end stays');
    assert.equal(hideTime([[1000, 4300]]), 4800, 'less than 500 ms left: 500 ms');
    assert.equal(hideTime([[1000, 2000], [3000, 9000]]), 9500);
    assert.equal(hideTime([[5000, 6000]]), 4500, 'hovering after it hid changes nothing');
  });
});
