// Accelerator texts for the shortcut panel: keyboard events to the text the back
// end registers and to the text shown, one canonical form, and key-chip labels.
// Pure functions; published as window.pixtroveAccelerator and as module exports.
(function (root) {
  'use strict';

  // Lookup tables without a prototype, so that texts such as "constructor" find nothing.
  const table = (entries) => Object.assign(Object.create(null), entries);

  const MOD_SYNONYMS = table({
    cmdorctrl: 'CmdOrCtrl',
    commandorcontrol: 'CmdOrCtrl',
    command: 'Command',
    cmd: 'Command',
    control: 'Control',
    ctrl: 'Control',
    alt: 'Alt',
    option: 'Alt',
    shift: 'Shift',
    altgr: 'AltGr',
    super: 'Super',
  });
  const MODIFIER_TOKENS = ['CmdOrCtrl', 'Command', 'Control', 'Alt', 'Shift', 'AltGr', 'Super'];

  // Keypad operators are written with the back end's own names, so a recorded
  // combination always parses there; the short forms are still read.
  const CODE_TO_ACC = table({
    Space: 'Space', Minus: 'Minus', Equal: 'Equal', Tab: 'Tab', Enter: 'Enter', Escape: 'Escape',
    Backspace: 'Backspace', Delete: 'Delete', Insert: 'Insert', Home: 'Home', End: 'End',
    PageUp: 'PageUp', PageDown: 'PageDown',
    Backquote: '`', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';',
    Quote: "'", Comma: ',', Period: '.', Slash: '/', IntlBackslash: '\\',
    ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right',
    NumpadAdd: 'numadd', NumpadSubtract: 'numsubtract', NumpadMultiply: 'nummultiply',
    NumpadDivide: 'numdivide', NumpadDecimal: 'numdecimal', NumpadEnter: 'Enter',
  });
  for (let d = 0; d <= 9; d += 1) CODE_TO_ACC[`Numpad${d}`] = `num${d}`;

  const CODE_MEDIA_TO_ACC = table({
    AudioVolumeMute: 'VolumeMute',
    AudioVolumeDown: 'VolumeDown',
    AudioVolumeUp: 'VolumeUp',
    MediaPlayPause: 'MediaPlayPause',
    MediaTrackNext: 'MediaTrackNext',
    MediaTrackPrevious: 'MediaTrackPrevious',
    MediaStop: 'MediaStop',
  });

  const MODIFIER_CODES = new Set([
    'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
  ]);
  const ARROW_KEYS = table({ ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right' });

  const MODIFIER_LABELS = {
    win32: table({ CmdOrCtrl: 'Ctrl', Command: '⌘', Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', AltGr: 'AltGr', Super: 'Win' }),
    darwin: table({ CmdOrCtrl: '⌘', Command: '⌘', Control: '⌃', Alt: '⌥', Shift: '⇧', AltGr: 'AltGr', Super: 'Win' }),
    linux: table({ CmdOrCtrl: 'Ctrl', Command: '⌘', Control: 'Ctrl', Alt: 'Alt', Shift: 'Shift', AltGr: 'AltGr', Super: 'Super' }),
  };
  const KEY_LABELS = table({
    Space: 'Space', Tab: 'Tab', Home: 'Home', End: 'End',
    Minus: '\u2212', Equal: '=', Plus: '+',
    Enter: '↵', Escape: 'Esc', Backspace: '⌫',
    Delete: 'Del', Insert: 'Ins', PageUp: 'PgUp', PageDown: 'PgDn',
    Up: '↑', Down: '↓', Left: '←', Right: '→',
    numadd: 'Num +', numsub: 'Num \u2212', nummult: 'Num ×', numdiv: 'Num ÷', numdec: 'Num .',
    numsubtract: 'Num \u2212', nummultiply: 'Num ×', numdivide: 'Num ÷', numdecimal: 'Num .',
  });
  for (let d = 0; d <= 9; d += 1) KEY_LABELS[`num${d}`] = `Num ${d}`;

  const NUM_SEGMENT = /^num(\d|add|sub|mult|div|dec|subtract|multiply|divide|decimal)$/;
  const SINGLE_LETTER = /^\p{L}$/u;
  const PRINTED_LETTER_OR_DIGIT = /^[\p{L}\p{Nd}]$/u;
  const PUNCTUATION = table({ '-': 'Minus', '=': 'Equal', '`': '`', '[': '[', ']': ']', '\\': '\\', ';': ';', "'": "'", ',': ',', '.': '.', '/': '/' });

  function keySegment(written) {
    const part = String(written).trim();
    if (!part) return '';
    const lower = part.toLowerCase();
    if (NUM_SEGMENT.test(lower)) return lower;
    if (MOD_SYNONYMS[lower]) return MOD_SYNONYMS[lower];
    if (/^[fF]\d{1,2}$/.test(part)) return `F${part.slice(1)}`;
    const chars = Array.from(part);
    if (chars.length === 1) {
      if (SINGLE_LETTER.test(part)) return part.toUpperCase();
      if (/^[0-9]$/.test(part)) return part;
      if (PUNCTUATION[part]) return PUNCTUATION[part];
      if (part === '+') return 'Plus';
      return part.toUpperCase();
    }
    if (lower === 'plus') return 'Plus';
    if (/^[A-Z][A-Za-z0-9]*$/.test(part)) return part;
    return chars[0].toUpperCase() + chars.slice(1).join('');
  }

  function normalizeAcceleratorFormat(input) {
    const text = input == null ? '' : String(input).trim();
    if (!text) return '';
    const tokens = [];
    const seen = new Set();
    for (const raw of text.split('+')) {
      const part = raw.trim();
      if (!part) continue;
      const token = MOD_SYNONYMS[part.toLowerCase()] || keySegment(part);
      if (!token || seen.has(token.toLowerCase())) continue;
      seen.add(token.toLowerCase());
      tokens.push(token);
    }
    return tokens.join('+');
  }

  function eventModifiers(event, platform) {
    const darwin = platform === 'darwin';
    const mods = [];
    if (darwin ? event.metaKey : event.ctrlKey) mods.push('CmdOrCtrl');
    if (darwin && event.ctrlKey && !event.metaKey) mods.push('Control');
    if (!darwin && event.metaKey && !event.ctrlKey) mods.push('Super');
    if (event.altKey) mods.push('Alt');
    if (event.shiftKey) mods.push('Shift');
    return mods;
  }

  function codeSegment(code) {
    let m = /^Key([A-Z])$/.exec(code);
    if (m) return m[1];
    m = /^Digit(\d)$/.exec(code);
    if (m) return m[1];
    if (/^F\d{1,3}$/.test(code)) return code;
    if (CODE_TO_ACC[code]) return CODE_TO_ACC[code];
    if (CODE_MEDIA_TO_ACC[code]) return CODE_MEDIA_TO_ACC[code];
    m = /^Numpad(\d)$/.exec(code);
    return m ? m[1] : '';
  }

  function keyValueSegment(key) {
    if (!key || key === 'Unidentified') return '';
    if (ARROW_KEYS[key]) return ARROW_KEYS[key];
    if (key === ' ') return 'Space';
    return keySegment(key);
  }

  function printedSegment(key) {
    if (!key || key === 'ß' || key === 'ẞ' || !PRINTED_LETTER_OR_DIGIT.test(key)) return '';
    return keySegment(key);
  }

  function eventToAccelerator(event, platform, printedFirst) {
    if (!event || !event.code || MODIFIER_CODES.has(event.code)) return '';
    const segment = (printedFirst && printedSegment(event.key)) || codeSegment(event.code) || keyValueSegment(event.key);
    if (!segment) return '';
    return normalizeAcceleratorFormat([...eventModifiers(event, platform), segment].join('+'));
  }

  function keyboardEventToElectronAccelerator(event, platform) {
    return eventToAccelerator(event, platform, false);
  }

  function keyboardEventToDisplayAccelerator(event, platform) {
    return eventToAccelerator(event, platform, true);
  }

  function labelPlatform(platform) {
    return platform === 'darwin' || platform === 'win32' ? platform : 'linux';
  }

  function acceleratorPartsForDisplay(accelerator, platform) {
    const canonical = normalizeAcceleratorFormat(accelerator);
    if (!canonical) return [];
    const modifierLabels = MODIFIER_LABELS[labelPlatform(platform)];
    return canonical.split('+').map((token) => modifierLabels[token] || KEY_LABELS[token] || token);
  }

  function acceleratorHasModifier(accelerator) {
    return normalizeAcceleratorFormat(accelerator)
      .split('+')
      .some((token) => MODIFIER_TOKENS.includes(token));
  }

  const api = {
    normalizeAcceleratorFormat,
    acceleratorPartsForDisplay,
    keyboardEventToElectronAccelerator,
    keyboardEventToAccelerator: keyboardEventToElectronAccelerator,
    keyboardEventToDisplayAccelerator,
    acceleratorHasModifier,
  };
  root.pixtroveAccelerator = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
