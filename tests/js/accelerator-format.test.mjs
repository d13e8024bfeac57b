import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const scriptPath = new URL('../../frontend/src/accelerator-format.js', import.meta.url);
const acc = require(scriptPath.pathname);

test('canonical form: synonyms, case, white space, repeats and separators', () => {
  const cases = [
    [' ctrl + shift + r ', 'Control+Shift+R'],
    ['cmd+CMD+a', 'Command+A'],
    ['+', ''],
    ['  ', ''],
    [null, ''],
    [undefined, ''],
    ['CmdOrCtrl+Shift+;', 'CmdOrCtrl+Shift+;'],
    ['commandorcontrol+option+f9', 'CmdOrCtrl+Alt+F9'],
    ['ctrl+-', 'Control+Minus'],
    ['ctrl+=', 'Control+Equal'],
    ['ctrl++', 'Control'],
    ['ctrl+plus', 'Control+Plus'],
    ['shift+ö', 'Shift+Ö'],
    ['NUM5', 'num5'],
    ['NumSub', 'numsub'],
    ['NumSubtract', 'numsubtract'],
    ['super+pageDown', 'Super+PageDown'],
    ['a+A+shift+SHIFT', 'A+Shift'],
    ['AltGr+q', 'AltGr+Q'],
    ['constructor+toString', 'Constructor+ToString'],
  ];
  for (const [input, expected] of cases) {
    assert.equal(acc.normalizeAcceleratorFormat(input), expected, String(input));
  }
});

const ev = (code, key, mods = {}) => ({ code, key, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });

test('keyboard events: registered text follows the physical key, shown text the printed one', () => {
  const cases = [
    // event, platform, registered, shown
    [ev('KeyR', 'R', { ctrlKey: true, shiftKey: true }), 'linux', 'CmdOrCtrl+Shift+R', 'CmdOrCtrl+Shift+R'],
    [ev('Semicolon', 'Ö', { ctrlKey: true, shiftKey: true }), 'win32', 'CmdOrCtrl+Shift+;', 'CmdOrCtrl+Shift+Ö'],
    [ev('KeyY', 'z', { ctrlKey: true }), 'linux', 'CmdOrCtrl+Y', 'CmdOrCtrl+Z'],
    [ev('Minus', 'ß', { altKey: true }), 'linux', 'Alt+Minus', 'Alt+Minus'],
    [ev('F9', 'F9'), 'linux', 'F9', 'F9'],
    [ev('Numpad5', '5'), 'linux', 'num5', '5'],
    [ev('NumpadSubtract', '-'), 'linux', 'numsubtract', 'numsubtract'],
    [ev('NumpadMultiply', '*'), 'linux', 'nummultiply', 'nummultiply'],
    [ev('NumpadDivide', '/'), 'linux', 'numdivide', 'numdivide'],
    [ev('NumpadDecimal', ','), 'linux', 'numdecimal', 'numdecimal'],
    [ev('NumpadAdd', '+'), 'linux', 'numadd', 'numadd'],
    [ev('NumpadEnter', 'Enter'), 'linux', 'Enter', 'Enter'],
    [ev('MediaTrackNext', 'MediaTrackNext'), 'linux', 'MediaTrackNext', 'MediaTrackNext'],
    [ev('MediaTrackPrevious', 'MediaTrackPrevious'), 'linux', 'MediaTrackPrevious', 'MediaTrackPrevious'],
    [ev('AudioVolumeUp', 'AudioVolumeUp'), 'linux', 'VolumeUp', 'VolumeUp'],
    [ev('F8', 'F8', { metaKey: true }), 'linux', 'Super+F8', 'Super+F8'],
    [ev('F8', 'F8', { metaKey: true, ctrlKey: true }), 'linux', 'CmdOrCtrl+F8', 'CmdOrCtrl+F8'],
    [ev('KeyK', 'k', { metaKey: true }), 'darwin', 'CmdOrCtrl+K', 'CmdOrCtrl+K'],
    [ev('KeyK', 'k', { ctrlKey: true }), 'darwin', 'Control+K', 'Control+K'],
    [ev('Space', ' ', { ctrlKey: true }), 'linux', 'CmdOrCtrl+Space', 'CmdOrCtrl+Space'],
    [ev('ArrowLeft', 'ArrowLeft', { shiftKey: true }), 'linux', 'Shift+Left', 'Shift+Left'],
    [ev('Digit1', '!', { shiftKey: true }), 'linux', 'Shift+1', 'Shift+1'],
    [ev('IntlRo', 'ろ'), 'linux', 'ろ', 'ろ'],
    [ev('ShiftLeft', 'Shift', { shiftKey: true }), 'linux', '', ''],
    [ev('ControlRight', 'Control', { ctrlKey: true }), 'linux', '', ''],
    [ev('Lang1', 'Unidentified'), 'linux', '', ''],
    [ev('', 'a'), 'linux', '', ''],
  ];
  for (const [event, platform, registered, shown] of cases) {
    const label = `${event.code}/${event.key} on ${platform}`;
    assert.equal(acc.keyboardEventToElectronAccelerator(event, platform), registered, label);
    assert.equal(acc.keyboardEventToAccelerator(event, platform), registered, label);
    assert.equal(acc.keyboardEventToDisplayAccelerator(event, platform), shown, label);
  }
});

test('chip labels per platform', () => {
  const cases = [
    ['CmdOrCtrl+Shift+R', 'win32', ['Ctrl', 'Shift', 'R']],
    ['CmdOrCtrl+Shift+R', 'darwin', ['⌘', '⇧', 'R']],
    ['CmdOrCtrl+Shift+Ö', 'linux', ['Ctrl', 'Shift', 'Ö']],
    ['Super+F8', 'win32', ['Win', 'F8']],
    ['Super+F8', 'linux', ['Super', 'F8']],
    ['Super+F8', 'freebsd', ['Super', 'F8']],
    ['control+alt+minus', 'darwin', ['⌃', '⌥', '\u2212']],
    ['num0', 'linux', ['Num 0']],
    ['numsubtract', 'linux', ['Num \u2212']],
    ['numsub', 'linux', ['Num \u2212']],
    ['Ctrl+PageDown', 'linux', ['Ctrl', 'PgDn']],
    ['enter+escape+backspace', 'linux', ['↵', 'Esc', '⌫']],
    ['', 'linux', []],
    ['+', 'linux', []],
  ];
  for (const [text, platform, labels] of cases) {
    assert.deepEqual(acc.acceleratorPartsForDisplay(text, platform), labels, `${text} on ${platform}`);
  }
});

test('whether a text has a modifier', () => {
  assert.equal(acc.acceleratorHasModifier('ctrl+a'), true);
  assert.equal(acc.acceleratorHasModifier('AltGr+Q'), true);
  assert.equal(acc.acceleratorHasModifier('F9'), false);
  assert.equal(acc.acceleratorHasModifier('num5'), false);
  assert.equal(acc.acceleratorHasModifier(''), false);
});

test('a page gets the same functions as window.pixtroveAccelerator', () => {
  const window = {};
  vm.runInNewContext(fs.readFileSync(scriptPath, 'utf8'), { window });
  assert.deepEqual(Object.keys(window.pixtroveAccelerator).sort(), Object.keys(acc).sort());
  assert.equal(window.pixtroveAccelerator.normalizeAcceleratorFormat('ctrl+x'), 'Control+X');
});
