// A failure's toast says what happened and what to do in the interface language,
// never the back end's own error text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { errorCause, userErrorText } = require('../../frontend/src/main/user-error-text.js');
const bundles = Object.fromEntries(['en', 'de'].map((code) =>
  [code, JSON.parse(fs.readFileSync(new URL(`../../locales/${code}.json`, import.meta.url), 'utf8'))]));
const translator = (bundle) => (key) => key.split('.').reduce((node, part) => (node && typeof node === 'object' ? node[part] : undefined), bundle) ?? key;

test('the cause of a back-end error text', () => {
  const cases = [
    ['HTTP error: status 500', 'serviceFailed'],
    ['HTTP error: status 503', 'serviceFailed'],
    ['HTTP error: status 401', 'signedOut'],
    ['Not authenticated', 'signedOut'],
    ['HTTP error: status 413', 'serviceRefused'],
    ['HTTP error: Could not connect to server', 'network'],
    ['HTTP error: Timeout was reached', 'network'],
    ['IO error: No space left on device', 'diskFull'],
    ['[out#0/matroska] Error writing trailer: No space left on device\nConversion failed!', 'diskFull'],
    ['IO error: Permission denied (/root/x.png)', 'permission'],
    ['IO error: No such file or directory', 'missingFile'],
    ['FFmpeg not found. Install FFmpeg or set FFMPEG_DIR', 'ffmpegMissing'],
    ['video encoder ended with code 1', 'encoder'],
    ['Zip archive inconsistent', 'generic'],
    ['Signature verification failed', 'updateSignature'],
    ['', 'generic'],
    [undefined, 'generic'],
    [new Error('HTTP error: status 502'), 'serviceFailed'],
    ["IO error: not sent: its folder is a save folder only by an imported backup's settings", 'notSentBackupFolder'],
    ['IO error: not sent: its folder leads out of the save folder', 'notSentLeadsOut'],
    ['IO error: not sent: the path is a link', 'notSent'],
    ['IO error: not sent: not confirmed as a capture of this app', 'notSent'],
  ];
  for (const [text, cause] of cases) assert.equal(errorCause(text), cause, String(text));
});

test('every cause has its sentence in both languages, and the raw text never shows', () => {
  for (const cause of ['updateSignature', 'network', 'signedOut', 'serviceFailed', 'serviceRefused', 'diskFull', 'permission', 'ffmpegMissing', 'missingFile', 'encoder', 'notSentBackupFolder', 'notSentLeadsOut', 'notSent', 'generic']) {
    for (const code of ['en', 'de']) assert.equal(typeof bundles[code].errors[cause], 'string', `${code} errors.${cause}`);
  }
  const raw = 'HTTP error: status 500';
  assert.equal(userErrorText(raw, translator(bundles.de)), bundles.de.errors.serviceFailed);
  assert.equal(userErrorText(raw, translator(bundles.en)), bundles.en.errors.serviceFailed);
  assert.equal(userErrorText(raw, (key) => key), 'Something went wrong. The log has the details.');
});
