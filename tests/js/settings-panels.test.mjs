import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

// Runs a page script in a bare window and hands back what it put on window.
function loadPageScript(name, userAgent = 'Mozilla/5.0 (X11; Linux x86_64)') {
  const window = {};
  const context = vm.createContext({ window, navigator: { userAgent }, document: {}, console });
  vm.runInContext(readFileSync(new URL(`../../frontend/src/main/${name}`, import.meta.url), 'utf8'), context);
  return window;
}

const { proxyPortRule } = loadPageScript('settings-proxy-panel.js');
const preview = loadPageScript('settings-capture-panel.js').capturePathPreview;
// 5 March 2025, 09:05:03.007 local time.
const march5 = new Date(2025, 2, 5, 9, 5, 3, 7);

test('proxy port rule rounds, clamps and falls back', () => {
  const cases = [
    ['8080', 8080], ['70000', 65535], ['0', 1], ['', 1], ['  ', 1], ['443.6', 444],
    ['-5', 1], ['abc', 8080], [undefined, 8080], [null, 1], [65535, 65535], ['1e3', 1000],
  ];
  for (const [input, port] of cases) assert.equal(proxyPortRule(input), port, `input ${JSON.stringify(input)}`);
});

test('capture pattern tokens expand like the back end, random ones as placeholders', () => {
  const cases = [
    ['Screenshot_%y-%mo-%d_%h-%mi-%s', 'Screenshot_2025-03-05_09-05-03'],
    ['%s.%ms', '03.007'],
    ['%%y %Y %RA', '%2025 %Y %RA'],
    ['%guid', 'guid-preview'],
    ['%ra', 'x'.repeat(8)],
    ['%ra{0}', 'x'],
    ['%ra{100}', 'x'.repeat(64)],
    ['%ra{+5}', 'x'.repeat(5)],
    ['%ra{-5}|%ra{}|%ra{ 5}', `${'x'.repeat(8)}|${'x'.repeat(8)}|${'x'.repeat(8)}`],
    ['%ra{99999999999999999999999}', 'x'.repeat(8)],
    ['%ra{3', `${'x'.repeat(8)}{3`],
    ['%ra{%d}', 'x'.repeat(5)],
    ['%r%ra{1}', '%rx'],
  ];
  for (const [pattern, expected] of cases) assert.equal(preview.applyCapturePattern(pattern, march5), expected, pattern);
  assert.equal(preview.applyCapturePattern('%unix', march5), String(Math.floor(march5.getTime() / 1000)));
});

test('file name segments are cleaned into one safe component', () => {
  const cases = [
    ['  a:b?c   d\te  ', 'a_b_c d e'],
    ['a\\b/c*d"e<f>g|h', 'a_b_c_d_e_f_g_h'],
    ['', 'capture'],
    [' \t\n\u00a0\u3000', 'capture'],
    ['...', '...'],
    ['.', 'capture'],
    ['..', 'capture'],
    ['a\u0000b\u001b', 'a_b_'],
  ];
  for (const [name, expected] of cases) assert.equal(preview.sanitizeFilenameSegment(name), expected, JSON.stringify(name));
});

test('preview path joins base folder, subfolder and file name', () => {
  const form = {
    fileNamePattern: 'Shot_%y',
    imageExtension: 'png',
    useDateSubfolder: true,
    subfolderPattern: '%y-%mo-%d',
    saveLocationMode: 'pictures',
    customSavePath: '',
  };
  const cases = [
    [{}, '/home/u/Pictures/2025-03-05/Shot_2025.png'],
    [{ saveLocationMode: 'custom', customSavePath: '/data/shots//' }, '/data/shots/2025-03-05/Shot_2025.png'],
    [{ saveLocationMode: 'custom', customSavePath: '   ' }, '/home/u/Pictures/2025-03-05/Shot_2025.png'],
    [{ useDateSubfolder: false }, '/home/u/Pictures/Shot_2025.png'],
    [{ subfolderPattern: '  ' }, '/home/u/Pictures/Shot_2025.png'],
    [{ subfolderPattern: '%y/%mo', imageExtension: 'webp' }, '/home/u/Pictures/2025_03/Shot_2025.webp'],
    [{ fileNamePattern: '   ', imageExtension: 'jpg' }, '/home/u/Pictures/2025-03-05/capture.jpg'],
  ];
  for (const [change, expected] of cases) {
    assert.equal(preview.buildCapturePreviewPath({ ...form, ...change }, '/home/u/Pictures/', march5, '/'), expected);
  }
  const windows = loadPageScript('settings-capture-panel.js', 'Mozilla/5.0 (Windows NT 10.0)').capturePathPreview;
  assert.equal(windows.buildCapturePreviewPath({ ...form, useDateSubfolder: false }, 'C:\\Pics\\', march5), 'C:\\Pics\\Shot_2025.png');
});
