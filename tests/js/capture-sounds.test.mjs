// The committed capture sounds are exactly what their generator writes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { makeCaptureSounds } from '../../tools/make-capture-sounds.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

it('frontend/assets/sounds holds the generated sounds', () => {
  for (const { name, bytes } of makeCaptureSounds()) {
    assert.ok(fs.readFileSync(path.join(root, 'frontend/assets/sounds', name)).equals(bytes), name);
  }
});
