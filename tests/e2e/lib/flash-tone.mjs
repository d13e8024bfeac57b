// The flash-and-tone tool and what the recording tests read back from a file: the
// picture's mean colours per frame and the sound as samples.
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';

// Flashes monitor A red while a 440 Hz tone plays into the speakers and a 1000 Hz
// tone into the microphone's sink (tools/flash_tone.cpp), after a lead-in of stepped
// dark shades; resolves when all is over.
export function flashWithTones(args = []) {
  const bin = path.join(path.dirname(process.env.PIXTROVE_BIN), 'tools', 'pixtrove-flash-tone');
  const proc = spawn(bin, ['--lead-ms', '1500', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const limit = setTimeout(() => proc.kill('SIGKILL'), 30000);
  return new Promise((resolve, reject) => proc.once('exit', (code) => {
    clearTimeout(limit);
    if (code === 0) resolve(output);
    else reject(new Error(`pixtrove-flash-tone ended with ${code}: ${output}`));
  }));
}

// The mean [r, g, b] of every video frame, in the file's order; with `fps`, of the
// picture at every tick of that rate instead: a frame that lasts several ticks (the
// encoder fell behind) counts for each.
export function frameColours(file, fps = null) {
  const [w, h] = [16, 9];
  const timing = fps ? ['-fps_mode', 'cfr', '-r', String(fps)] : ['-fps_mode', 'passthrough'];
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:v:0', ...timing,
    '-vf', `scale=${w}:${h}`, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 256 << 20 });
  const size = w * h * 3;
  const means = [];
  for (let i = 0; (i + 1) * size <= raw.length; i += 1) {
    means.push([0, 1, 2].map((c) => {
      let sum = 0;
      for (let p = i * size + c; p < (i + 1) * size; p += 3) sum += raw[p];
      return sum / (w * h);
    }));
  }
  return means;
}

// Where the flash lies among a recording's frames, from their mean colours: `first`
// shows it first, and `first`..`grabbed` show that same first image. A busy machine
// repeats its newest image for ticks it could not grab in, so the flash came on after
// the grab of the last image before it, which frames `before`..`first` - 1 show (the
// tool's lead-in steps its shade, so each grab of it differs from the one before).
export function flashFrames(means) {
  const red = ([r, g, b]) => r > 200 && g < 80 && b < 60;
  const same = (a, b) => a.every((v, c) => Math.abs(v - b[c]) < 6);
  const first = means.findIndex(red);
  if (first < 0) return null;
  let grabbed = first;
  while (grabbed + 1 < means.length && same(means[grabbed + 1], means[first])) grabbed += 1;
  let before = Math.max(first - 1, 0);
  while (before > 0 && same(means[before - 1], means[first - 1])) before -= 1;
  return { before, first, grabbed };
}

// The sound track as mono samples at 48000 Hz from the track's first sample.
export function decodedSound(file) {
  const bytes = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:a:0', '-ac', '1', '-ar', '48000',
    '-f', 's16le', '-'], { maxBuffer: 256 << 20 });
  return new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2));
}
