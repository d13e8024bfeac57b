// Accelerator texts for the shortcut panel: keyboard events to the text the back
// end registers (which is also the text shown), one canonical form, and key-chip
// labels.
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

  // Keys whose meaning does not depend on the layout, by physical key code. Keypad
  // operators are written with the back end's own names, so a recorded combination
  // always parses there; the short forms are still read.
  const CODE_TO_ACC = table({
    Space: 'Space', Tab: 'Tab', Enter: 'Enter', Escape: 'Escape',
    Backspace: 'Backspace', Delete: 'Delete', Insert: 'Insert', Home: 'Home', End: 'End',
    PageUp: 'PageUp', PageDown: 'PageDown',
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

  // The character a punctuation key types on a US keyboard; the layout keys'
  // last resort when Shift hides the unshifted character.
  const US_PUNCTUATION = table({
    Backquote: '`', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\',
    Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/',
  });
  // Keys that type what the layout puts on them: letters, digits, punctuation.
  const LAYOUT_KEY = /^(Key[A-Z]|Digit\d|Intl[A-Za-z]+|Backquote|Minus|Equal|BracketLeft|BracketRight|Backslash|Semicolon|Quote|Comma|Period|Slash)$/;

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
  // Characters the accelerator grammar names (letters and digits aside).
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

  function namedKeySegment(code) {
    if (/^F\d{1,3}$/.test(code)) return code;
    return CODE_TO_ACC[code] || CODE_MEDIA_TO_ACC[code] || '';
  }

  function keyValueSegment(key) {
    if (!key || key === 'Unidentified') return '';
    if (ARROW_KEYS[key]) return ARROW_KEYS[key];
    if (key === ' ') return 'Space';
    return keySegment(key);
  }

  // A layout key is named by the character it types, as the back end finds the key
  // for a name in the layout in force: on a German keyboard the key labelled Z is
  // "Z" wherever it sits. The event carries the character with Shift applied, so
  // a shifted digit or symbol falls back to its key's digit or US character.
  // Null when the key types something the grammar has no name for (Ö, é, @).
  function layoutKeySegment(event) {
    const key = typeof event.key === 'string' ? event.key : '';
    const char = Array.from(key).length === 1 ? key : '';
    if (/^[A-Za-z0-9]$/.test(char)) return char.toUpperCase();
    const digit = /^Digit(\d)$/.exec(event.code);
    if (digit) return digit[1];
    if (PUNCTUATION[char]) return PUNCTUATION[char];
    const letterKey = /^Key([A-Z])$/.exec(event.code);
    // Another script's letter on a letter key: its Latin letter, which the back
    // end finds when the layout has it in some group and refuses otherwise.
    if (letterKey && /^\p{L}$/u.test(char)) return letterKey[1];
    if (event.shiftKey && !/^\p{L}$/u.test(char) && US_PUNCTUATION[event.code]) {
      return keySegment(US_PUNCTUATION[event.code]);
    }
    return null;
  }

  // What a key press records: the accelerator, or refused when the key cannot be
  // a global shortcut as shown (a character without a name) or would take a
  // typing key from every program. A modifier alone records nothing yet.
  function keyboardEventToShortcut(event, platform) {
    const none = { accelerator: '', refused: false };
    if (!event || !event.code || MODIFIER_CODES.has(event.code)) return none;
    const segment = namedKeySegment(event.code) ||
      (LAYOUT_KEY.test(event.code) ? layoutKeySegment(event) : keyValueSegment(event.key));
    if (segment === null) return { accelerator: '', refused: true };
    if (!segment) return none;
    const accelerator = normalizeAcceleratorFormat([...eventModifiers(event, platform), segment].join('+'));
    return { accelerator, refused: acceleratorTakesTypingKey(accelerator) };
  }

  function keyboardEventToElectronAccelerator(event, platform) {
    return keyboardEventToShortcut(event, platform).accelerator;
  }

  function labelPlatform(platform) {
    return platform === 'darwin' || platform === 'win32' ? platform : 'linux';
  }

  // `keyName` gives a label in the interface language ("Strg" for "Ctrl"), or
  // nothing to keep the label as it is.
  function acceleratorPartsForDisplay(accelerator, platform, keyName) {
    const canonical = normalizeAcceleratorFormat(accelerator);
    if (!canonical) return [];
    const modifierLabels = MODIFIER_LABELS[labelPlatform(platform)];
    const named = typeof keyName === 'function' ? (label) => keyName(label) || label : (label) => label;
    return canonical.split('+').map((token) => named(modifierLabels[token] || KEY_LABELS[token] || token));
  }

  function acceleratorHasModifier(accelerator) {
    return normalizeAcceleratorFormat(accelerator)
      .split('+')
      .some((token) => MODIFIER_TOKENS.includes(token));
  }

  // Keys that may be a shortcut on their own: they type nothing.
  const STANDS_ALONE = new Set([
    'printscreen', 'volumeup', 'audiovolumeup', 'volumedown', 'audiovolumedown', 'volumemute', 'audiovolumemute',
    'mediaplay', 'mediapause', 'mediaplaypause', 'mediastop', 'mediatracknext', 'mediatrackprev', 'mediatrackprevious',
  ]);
  const TYPING_GUARDS = ['CmdOrCtrl', 'Command', 'Control', 'Alt', 'Super'];

  // Whether the combination would take a key people type or edit with from every
  // program: any key but a function key, PrintScreen or a media key, without Ctrl,
  // Alt or Super (Shift alone still types).
  function acceleratorTakesTypingKey(accelerator) {
    const tokens = normalizeAcceleratorFormat(accelerator).split('+').filter(Boolean);
    if (tokens.length === 0 || tokens.some((token) => TYPING_GUARDS.includes(token))) return false;
    const key = tokens[tokens.length - 1];
    return !/^F\d{1,2}$/.test(key) && !STANDS_ALONE.has(key.toLowerCase());
  }

  const api = {
    normalizeAcceleratorFormat,
    acceleratorPartsForDisplay,
    keyboardEventToElectronAccelerator,
    keyboardEventToAccelerator: keyboardEventToElectronAccelerator,
    // One identity: what the chips show is what the back end grabs.
    keyboardEventToDisplayAccelerator: keyboardEventToElectronAccelerator,
    keyboardEventToShortcut,
    acceleratorHasModifier,
    acceleratorTakesTypingKey,
  };
  root.pixtroveAccelerator = api;
  if (typeof module === 'object' && module && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
