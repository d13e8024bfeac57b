'use strict';
// File names inside a sentence. The back end and the pages set each name between
// the isolate marks U+2068 and U+2069 (so a name written right to left keeps the
// sentence's order); a page shows each name as an element of its own that never
// breaks across lines and, where the sentence has little room, is shortened in its
// middle, its start and its ending kept. Installs `window.FileNameText`; under Node
// it exports the same for tests.
(function (root) {
  const OPEN = '\u2068';
  const CLOSE = '\u2069';
  const MARKS = /[\u2068\u2069]/g;
  // A shortened name keeps at least this many characters, the ellipsis among them.
  const SHORTEST = 9;

  // The name between the marks; marks inside it are dropped, so it cannot end early.
  function isolate(name) {
    return OPEN + String(name ?? '').replace(MARKS, '') + CLOSE;
  }

  // The sentence as runs of text and file names: [{ text, fileName }]. A name whose
  // closing mark is missing runs to the end.
  function runs(sentence) {
    const text = String(sentence ?? '');
    const out = [];
    let at = 0;
    while (at < text.length) {
      const open = text.indexOf(OPEN, at);
      const plainEnd = open < 0 ? text.length : open;
      if (plainEnd > at) out.push({ text: text.slice(at, plainEnd).replace(MARKS, ''), fileName: false });
      if (open < 0) break;
      const close = text.indexOf(CLOSE, open + 1);
      const nameEnd = close < 0 ? text.length : close;
      if (nameEnd > open + 1) out.push({ text: text.slice(open + 1, nameEnd), fileName: true });
      at = nameEnd + 1;
    }
    return out.filter((run) => run.text);
  }

  // `name` in at most `length` characters: its start, an ellipsis, and its end (the
  // ending, which tells the kind of file, is the longer part).
  function shortenMiddle(name, length) {
    const chars = Array.from(name);
    if (chars.length <= length) return name;
    const kept = Math.max(2, length) - 1;
    const tail = Math.ceil(kept / 2);
    return `${chars.slice(0, kept - tail).join('')}…${chars.slice(chars.length - tail).join('')}`;
  }

  // A path in a text that a system message box lays out, which breaks a line only
  // between the path's parts and cuts a longer part off at its edge: each part longer
  // than `length` characters shortened in its middle.
  function shortenPathParts(path, length) {
    return String(path ?? '').split('/').map((part) => shortenMiddle(part, length)).join('/');
  }

  const namesOf = (el) => [...el.querySelectorAll('bdi[data-file-name]')];

  // Fills `el` with the sentence, each file name a <bdi> that does not wrap.
  function render(el, sentence) {
    el.textContent = '';
    for (const run of runs(sentence)) {
      if (!run.fileName) {
        el.append(run.text);
        continue;
      }
      const name = el.ownerDocument.createElement('bdi');
      name.style.whiteSpace = 'nowrap';
      name.dataset.fileName = run.text;
      name.textContent = run.text;
      el.append(name);
    }
  }

  // Whether every file name in `el` lies across within the content box of `box`.
  function namesWithin(el, box) {
    const style = box.ownerDocument.defaultView.getComputedStyle(box);
    const rect = box.getBoundingClientRect();
    const left = rect.left + parseFloat(style.borderLeftWidth) + parseFloat(style.paddingLeft);
    const right = rect.right - parseFloat(style.borderRightWidth) - parseFloat(style.paddingRight);
    return namesOf(el).every((name) => {
      const r = name.getBoundingClientRect();
      return r.left >= left - 0.5 && r.right <= right + 0.5;
    });
  }

  // Shortens the longest of the names in `el` a character at a time until `fits()`
  // holds; answers whether it does.
  function fitNames(el, fits) {
    const names = namesOf(el).map((node) => ({ node, full: node.dataset.fileName }));
    for (const name of names) name.length = Array.from(name.full).length;
    while (!fits()) {
      const longest = names.reduce((a, b) => (b.length > a.length ? b : a), names[0]);
      if (!longest || longest.length <= SHORTEST) return false;
      longest.length -= 1;
      longest.node.textContent = shortenMiddle(longest.full, longest.length);
    }
    return true;
  }

  const api = { isolate, runs, shortenMiddle, shortenPathParts, render, namesWithin, fitNames };
  if (typeof module === 'object' && module && module.exports) module.exports = api;
  else if (root) root.FileNameText = api;
})(typeof window !== 'undefined' ? window : null);
