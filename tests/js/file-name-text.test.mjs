// File names inside a sentence: the isolate marks around each, the sentence split
// into text and names, and a name shortened in its middle until the sentence fits.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const names = require(path.join(root, 'frontend/src/shared/file-name-text.js'));

const I = (name) => `\u2068${name}\u2069`;

describe('file names in a sentence', () => {
  it('marks a name as an isolate, dropping marks inside it', () => {
    assert.equal(names.isolate('beach (2).jpg'), I('beach (2).jpg'));
    assert.equal(names.isolate('a\u2069b\u2068.png'), I('ab.png'));
  });

  it('splits a sentence into its text and its names', () => {
    const cases = [
      [`${I('beach.jpg')} was kept. Saved as ${I('beach (2).jpg')}.`,
        [['beach.jpg', true], [' was kept. Saved as ', false], ['beach (2).jpg', true], ['.', false]]],
      ['no names at all', [['no names at all', false]]],
      [`open ${I('to the end.png')}`, [['open ', false], ['to the end.png', true]]],
      [`cut off ${'\u2068'}Rec (2).mp4`, [['cut off ', false], ['Rec (2).mp4', true]]],
      [`empty ${I('')} and a stray\u2069 mark`, [['empty ', false], [' and a stray mark', false]]],
      ['', []],
    ];
    for (const [sentence, runs] of cases) {
      assert.deepEqual(names.runs(sentence).map((r) => [r.text, r.fileName]), runs, JSON.stringify(sentence));
    }
  });

  it('shortens a name in its middle by characters, keeping more of its ending', () => {
    const cases = [
      ['beach (2).jpg', 20, 'beach (2).jpg'],
      ['beach (2).jpg', 13, 'beach (2).jpg'],
      ['Screenshot 2026-12-25 18-49-55.png', 16, 'Screens…9-55.png'],
      ['Screenshot 2026-12-25 18-49-55.png', 9, 'Scre….png'],
      ['📷📷📷📷📷📷 beach.jpg', 12, '📷📷📷📷📷…ch.jpg'],
    ];
    for (const [name, length, shortened] of cases) assert.equal(names.shortenMiddle(name, length), shortened, `${name} in ${length}`);
  });

  it('shortens only the parts of a path longer than a message box can break', () => {
    const cases = [
      ['/home/u/Pictures/beach.png', 12, '/home/u/Pictures/beach.png'],
      ['/home/u/Pictures/Screenshot 2026-12-25 18-49-55.png', 16, '/home/u/Pictures/Screens…9-55.png'],
      ['/home/u/a-very-long-folder-name/day/x.png', 10, '/home/u/a-ve…-name/day/x.png'],
      ['relative/name.png', 20, 'relative/name.png'],
      ['', 10, ''],
    ];
    for (const [path, length, shortened] of cases) assert.equal(names.shortenPathParts(path, length), shortened, `${path} in ${length}`);
  });

  it('shortens the longest name first, a character at a time, until the sentence fits', () => {
    const node = (full) => ({ dataset: { fileName: full }, textContent: full });
    const long = node('Screenshot 2026-12-25 18-49-55 from the beach.png');
    const short = node('beach.jpg');
    const el = { querySelectorAll: () => [short, long] };
    // Fits once the two names together take at most 30 characters.
    const width = () => Array.from(short.textContent).length + Array.from(long.textContent).length;
    assert.equal(names.fitNames(el, () => width() <= 30), true);
    assert.equal(short.textContent, 'beach.jpg');
    assert.equal(long.textContent, 'Screenshot… beach.png');
    assert.equal(width(), 30);
    // Past what a name may give, it stops and says so.
    assert.equal(names.fitNames(el, () => false), false);
    assert.deepEqual([short.textContent, Array.from(long.textContent).length], ['beach.jpg', 9]);
  });
});
