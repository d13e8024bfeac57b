import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import vm from 'node:vm';

const require = createRequire(import.meta.url);
const scriptPath = new URL('../../frontend/src/main/accelerator-format.js', import.meta.url);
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

// A press as the web engine reports it on the named layout: the key value has
// Shift (and AltGr) applied, the code is the key's US position.
test('keyboard events: a layout key is named by the character it types, on any layout', () => {
  const cases = [
    // event, platform, recorded accelerator ('' and refused: the panel refuses it)
    [ev('KeyR', 'R', { ctrlKey: true, shiftKey: true }), 'linux', 'CmdOrCtrl+Shift+R'],
    // German: the key labelled Z sits where US has Y
    [ev('KeyY', 'Z', { ctrlKey: true, shiftKey: true }), 'linux', 'CmdOrCtrl+Shift+Z'],
    [ev('KeyY', 'z', { ctrlKey: true }), 'linux', 'CmdOrCtrl+Z'],
    [ev('Semicolon', 'Ö', { ctrlKey: true, shiftKey: true }), 'linux', 'refused'],
    [ev('Minus', 'ß', { altKey: true }), 'linux', 'refused'],
    [ev('KeyQ', '@'), 'linux', 'refused'], // AltGr+Q
    [ev('KeyQ', '@', { ctrlKey: true }), 'linux', 'refused'],
    [ev('Backquote', 'Dead', { ctrlKey: true }), 'linux', 'refused'],
    [ev('Digit7', '/', { ctrlKey: true, shiftKey: true }), 'linux', 'CmdOrCtrl+Shift+7'],
    [ev('Comma', ';', { ctrlKey: true, shiftKey: true }), 'linux', 'CmdOrCtrl+Shift+;'],
    // French: A and Q, Z and W swapped, M right of L, digits on the shifted level
    [ev('KeyQ', 'A', { ctrlKey: true, shiftKey: true }), 'linux', 'CmdOrCtrl+Shift+A'],
    [ev('Semicolon', 'm', { ctrlKey: true }), 'linux', 'CmdOrCtrl+M'],
    [ev('Digit1', '&', { ctrlKey: true }), 'linux', 'CmdOrCtrl+1'],
    [ev('Digit1', '1', { ctrlKey: true, shiftKey: true }), 'linux', 'CmdOrCtrl+Shift+1'],
    [ev('Digit2', 'é', { ctrlKey: true }), 'linux', 'CmdOrCtrl+2'],
    [ev('Minus', ')', { ctrlKey: true }), 'linux', 'refused'],
    // US: Shift hides the unshifted character of a digit or symbol key
    [ev('Digit1', '!', { ctrlKey: true, shiftKey: true }), 'linux', 'CmdOrCtrl+Shift+1'],
    [ev('Slash', '?', { ctrlKey: true, shiftKey: true }), 'linux', 'CmdOrCtrl+Shift+/'],
    [ev('Quote', '"', { altKey: true, shiftKey: true }), 'linux', "Alt+Shift+'"],
    [ev('Minus', '-', { ctrlKey: true }), 'linux', 'CmdOrCtrl+Minus'],
    // another script's letter: the key's Latin letter
    [ev('KeyA', 'ф', { ctrlKey: true }), 'linux', 'CmdOrCtrl+A'],
    [ev('IntlRo', 'ろ', { ctrlKey: true }), 'linux', 'refused'],
    // named keys come from the physical key
    [ev('F9', 'F9'), 'linux', 'F9'],
    [ev('F9', 'F9', { shiftKey: true }), 'linux', 'Shift+F9'],
    [ev('PrintScreen', 'PrintScreen'), 'linux', 'PrintScreen'],
    [ev('Numpad5', '5', { ctrlKey: true }), 'linux', 'CmdOrCtrl+num5'],
    [ev('NumpadSubtract', '-', { ctrlKey: true }), 'linux', 'CmdOrCtrl+numsubtract'],
    [ev('NumpadDecimal', ',', { altKey: true }), 'linux', 'Alt+numdecimal'],
    [ev('NumpadEnter', 'Enter', { ctrlKey: true }), 'linux', 'CmdOrCtrl+Enter'],
    [ev('MediaTrackNext', 'MediaTrackNext'), 'linux', 'MediaTrackNext'],
    [ev('MediaTrackPrevious', 'MediaTrackPrevious'), 'linux', 'MediaTrackPrevious'],
    [ev('AudioVolumeUp', 'AudioVolumeUp'), 'linux', 'VolumeUp'],
    [ev('F8', 'F8', { metaKey: true }), 'linux', 'Super+F8'],
    [ev('F8', 'F8', { metaKey: true, ctrlKey: true }), 'linux', 'CmdOrCtrl+F8'],
    [ev('KeyK', 'k', { metaKey: true }), 'darwin', 'CmdOrCtrl+K'],
    [ev('KeyK', 'k', { ctrlKey: true }), 'darwin', 'Control+K'],
    [ev('Space', ' ', { ctrlKey: true }), 'linux', 'CmdOrCtrl+Space'],
    [ev('ArrowLeft', 'ArrowLeft', { altKey: true }), 'linux', 'Alt+Left'],
    // a typing key without Ctrl, Alt or Super
    [ev('KeyQ', 'q'), 'linux', 'refused'],
    [ev('KeyQ', 'Q', { shiftKey: true }), 'linux', 'refused'],
    [ev('Digit8', '['), 'linux', 'refused'], // AltGr+8 on German
    [ev('Space', ' '), 'linux', 'refused'],
    [ev('Numpad5', '5'), 'linux', 'refused'],
    [ev('ArrowLeft', 'ArrowLeft', { shiftKey: true }), 'linux', 'refused'],
    [ev('Enter', 'Enter'), 'linux', 'refused'],
    // nothing yet: keep listening
    [ev('ShiftLeft', 'Shift', { shiftKey: true }), 'linux', ''],
    [ev('ControlRight', 'Control', { ctrlKey: true }), 'linux', ''],
    [ev('Lang1', 'Unidentified'), 'linux', ''],
    [ev('', 'a'), 'linux', ''],
  ];
  for (const [event, platform, expected] of cases) {
    const label = `${event.code}/${event.key} on ${platform}`;
    const recorded = acc.keyboardEventToShortcut(event, platform);
    assert.equal(recorded.refused, expected === 'refused', label);
    if (expected === 'refused') continue;
    assert.equal(recorded.accelerator, expected, label);
    assert.equal(acc.keyboardEventToElectronAccelerator(event, platform), expected, label);
    assert.equal(acc.keyboardEventToAccelerator(event, platform), expected, label);
    assert.equal(acc.keyboardEventToDisplayAccelerator(event, platform), expected, label);
  }
});

test('a typing key needs Ctrl, Alt or Super; function, PrintScreen and media keys stand alone', () => {
  const cases = [
    ['Q', true], ['shift+q', true], ['7', true], ['Shift+/', true], ['Minus', true], ['Space', true],
    ['Enter', true], ['Shift+Left', true], ['num5', true], ['numadd', true], ['Escape', true], ['AltGr+Q', true],
    ['Ctrl+Q', false], ['CmdOrCtrl+Shift+Z', false], ['Alt+7', false], ['Super+;', false], ['Command+Space', false],
    ['F9', false], ['Shift+F24', false], ['PrintScreen', false], ['VolumeUp', false], ['AudioVolumeMute', false],
    ['MediaPlayPause', false], ['MediaTrackPrev', false], ['', false],
  ];
  for (const [text, takes] of cases) assert.equal(acc.acceleratorTakesTypingKey(text), takes, text);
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

test('key labels follow the interface language where it names them', () => {
  const german = { Ctrl: 'Strg', Shift: 'Umschalt', Space: 'Leertaste', PgDn: 'Bild ↓' };
  const keyName = (label) => german[label];
  assert.deepEqual(acc.acceleratorPartsForDisplay('CmdOrCtrl+Shift+Space', 'linux', keyName), ['Strg', 'Umschalt', 'Leertaste']);
  assert.deepEqual(acc.acceleratorPartsForDisplay('Alt+PageDown', 'linux', keyName), ['Alt', 'Bild ↓']);
  assert.deepEqual(acc.acceleratorPartsForDisplay('Ctrl+A', 'linux', () => ''), ['Ctrl', 'A']);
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
