'use strict';
// Helpers every script of the main page uses. Declared at the top level, so the
// panels' scripts and renderer.js share this one copy.

function byId(id) {
  return document.getElementById(id);
}

// The text of `key` in the current language; the key itself while the texts are
// not loaded or the bundle lacks it.
function t(key, vars) {
  const i18n = window.i18n;
  if (!i18n || typeof i18n.t !== 'function') return key;
  const text = i18n.t(key, vars);
  return text == null ? key : text;
}

// A bridge call asked now, as a promise whose rejection is handled where its answer
// is used (a throw of `fn` itself becomes that rejection).
function askNow(fn) {
  let answer;
  try {
    answer = Promise.resolve(fn());
  } catch (error) {
    answer = Promise.reject(error);
  }
  answer.catch(() => {});
  return answer;
}
