#!/usr/bin/env node
// Writes the two capture sounds (frontend/assets/sounds): a short shutter and a
// completion chime, plain 16-bit PCM WAV files with a 44-byte header. The output is
// the same on every run (no randomness beyond a fixed-seed generator), so the files
// in the repository can be checked against this script.
//   node tools/make-capture-sounds.mjs [output folder]
//
// Each sound carries one steady marker tone for its whole length (shutter 1500 Hz,
// completion 660 Hz), so a test can find it in a recording by that frequency.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const RATE = 44100;

export const SOUNDS = [
  { name: 'CaptureSound.wav', channels: 1, frames: 21888, marker: 1500 },
  { name: 'TaskCompletedSound.wav', channels: 2, frames: 45716, marker: 660 },
];

// A small linear congruential generator: the clicks' noise is the same every time.
function noise(seed) {
  let state = seed >>> 0;
  return () => {
    state = (Math.imul(state, 1664525) + 1013904223) >>> 0;
    return state / 2 ** 31 - 1;
  };
}

// Soft edges: no click at the start or end of the sound.
function edges(i, frames, attack, release) {
  return Math.min(1, i / attack, (frames - 1 - i) / release);
}

function shutter(frames) {
  const rnd = noise(0x5eed);
  const out = new Float64Array(frames);
  for (let i = 0; i < frames; i += 1) {
    const t = i / RATE;
    // Body: the marker tone, fading from 0.42 to 0.2 over the sound.
    let v = 0.42 * Math.exp(-1.5 * t) * Math.sin(2 * Math.PI * 1500 * t);
    // Two mechanical clicks: the blade opening and closing.
    for (const at of [0.004, 0.07]) {
      const dt = t - at;
      if (dt >= 0 && dt < 0.03) v += 0.3 * Math.exp(-dt / 0.006) * rnd();
    }
    out[i] = v * edges(i, frames, 0.003 * RATE, 0.015 * RATE);
  }
  return [out];
}

function completion(frames) {
  const left = new Float64Array(frames);
  const right = new Float64Array(frames);
  for (let i = 0; i < frames; i += 1) {
    const t = i / RATE;
    const fade = edges(i, frames, 0.005 * RATE, 0.04 * RATE);
    // The marker tone throughout; a fifth above joins after 120 ms (a two-note chime).
    const low = 0.3 * (0.55 + 0.45 * Math.exp(-2.5 * t)) * Math.sin(2 * Math.PI * 660 * t);
    const high = t < 0.12 ? 0 : 0.22 * Math.exp(-3 * (t - 0.12)) * Math.sin(2 * Math.PI * 990 * (t - 0.12));
    left[i] = (low + 0.8 * high) * fade;
    right[i] = (0.85 * low + high) * fade;
  }
  return [left, right];
}

export function wavBytes({ channels, frames }, samples) {
  const dataBytes = frames * channels * 2;
  const buf = Buffer.alloc(44 + dataBytes);
  buf.write('RIFF', 0, 'ascii');
  buf.writeUInt32LE(36 + dataBytes, 4);
  buf.write('WAVE', 8, 'ascii');
  buf.write('fmt ', 12, 'ascii');
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20); // integer PCM
  buf.writeUInt16LE(channels, 22);
  buf.writeUInt32LE(RATE, 24);
  buf.writeUInt32LE(RATE * channels * 2, 28);
  buf.writeUInt16LE(channels * 2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36, 'ascii');
  buf.writeUInt32LE(dataBytes, 40);
  for (let i = 0; i < frames; i += 1) {
    for (let c = 0; c < channels; c += 1) {
      const v = Math.max(-1, Math.min(1, samples[c][i]));
      buf.writeInt16LE(Math.round(v * 32767), 44 + (i * channels + c) * 2);
    }
  }
  return buf;
}

export function makeCaptureSounds() {
  const [shutterSound, completionSound] = SOUNDS;
  return [
    { name: shutterSound.name, bytes: wavBytes(shutterSound, shutter(shutterSound.frames)) },
    { name: completionSound.name, bytes: wavBytes(completionSound, completion(completionSound.frames)) },
  ];
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const here = path.dirname(fileURLToPath(import.meta.url));
  const folder = process.argv[2] || path.join(here, '..', 'frontend', 'assets', 'sounds');
  fs.mkdirSync(folder, { recursive: true });
  for (const { name, bytes } of makeCaptureSounds()) {
    fs.writeFileSync(path.join(folder, name), bytes);
    console.log(`${name}: ${bytes.length} bytes`);
  }
}
