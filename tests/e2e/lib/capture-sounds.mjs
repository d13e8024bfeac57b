// Records what the test desktop's speakers play (the null sink "speakers" through
// its monitor) and finds the two capture sounds in it by their marker tones: the
// shutter carries 1500 Hz for its whole length, the completion chime 660 Hz.
//   const rec = startSpeakerRecording(); await rec.ready;  ...  const samples = await rec.stop();
//   const { shutter, completion } = findCaptureSounds(samples);  // seconds, or null
import { spawn } from 'node:child_process';

export const RECORD_RATE = 48000;

// `device`: another source to record instead, such as a sink's monitor.
export function startSpeakerRecording(device = 'speakers.monitor') {
  const proc = spawn('parec', ['-d', device, '--rate', String(RECORD_RATE), '--channels', '1',
    '--format', 's16le', '--latency-msec', '20', '--raw'], { stdio: ['ignore', 'pipe', 'pipe'] });
  const chunks = [];
  let errors = '';
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  // The recorder's first samples: on a busy machine parec may need far longer than a
  // fixed pause to connect, and a sound played before then is lost from the recording.
  const ready = new Promise((resolve) => {
    proc.stdout.once('data', resolve);
    exited.then(resolve);
  });
  proc.stdout.on('data', (d) => chunks.push(d));
  proc.stderr.on('data', (d) => { errors += d; });
  const recorded = () => {
    const bytes = Buffer.concat(chunks);
    return new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2));
  };
  return {
    ready,
    // The samples so far, while it records on.
    recorded,
    // Ends the recorder by its process id and returns the samples.
    async stop() {
      if (proc.exitCode === null && !proc.signalCode) proc.kill('SIGTERM');
      await exited;
      const samples = recorded();
      if (samples.length === 0 && errors) throw new Error(`parec: ${errors}`);
      return samples;
    },
  };
}

// Amplitude of one frequency in a block of samples (Goertzel), in sample units.
function toneAmplitude(samples, start, length, frequency, rate) {
  const w = (2 * Math.PI * frequency) / rate;
  const coeff = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = start; i < start + length; i += 1) {
    const s0 = samples[i] + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return (2 * Math.sqrt(Math.max(0, power))) / length;
}

// The longest stretch of 10 ms blocks where the tone stands out, as {start, end, on}
// in seconds from the start of the recording. Gaps of up to 250 ms are bridged: a
// loaded machine lets the sound server run dry for a moment, which stretches a sound
// with silence but loses none of it, so `on` (the time the tone is heard) is what
// tells its length.
export function findTone(samples, frequency, { rate = RECORD_RATE, threshold = 1500 } = {}) {
  const block = Math.round(rate / 100);
  let best = null;
  let run = null;
  for (let b = 0; (b + 1) * block <= samples.length; b += 1) {
    if (toneAmplitude(samples, b * block, block, frequency, rate) < threshold) continue;
    if (!run || b - run.last > 25) run = { first: b, last: b, on: 0 };
    run.last = b;
    run.on += 1;
    if (!best || run.on > best.on) best = run;
  }
  if (!best) return null;
  return { start: best.first / 100, end: (best.last + 1) / 100, on: best.on / 100 };
}

export function findCaptureSounds(samples, options) {
  return { shutter: findTone(samples, 1500, options), completion: findTone(samples, 660, options) };
}

// The checks every capture road makes: the shutter (about 0.5 s) and right after
// its end the completion chime (about 1.04 s). Returns a text naming what is off,
// or '' when both are there as they should be.
export function captureSoundsProblem({ shutter, completion }) {
  if (!shutter) return 'no shutter sound';
  if (!completion) return 'no completion sound';
  const len = (s) => s.on;
  if (len(shutter) < 0.4 || len(shutter) > 0.6) return `shutter lasts ${len(shutter).toFixed(2)} s`;
  if (len(completion) < 0.94 || len(completion) > 1.14) return `completion lasts ${len(completion).toFixed(2)} s`;
  // The completion follows the shutter's end; a busy machine may start its thread late.
  const gap = completion.start - shutter.end;
  if (gap < -0.05 || gap > 0.5) return `completion starts ${gap.toFixed(2)} s after the shutter ends`;
  return '';
}

// Waits until the completion chime has been heard to its end (with a short stretch
// recorded after it), not a fixed pause that a busy machine can outlast. The bound
// is generous; what was heard is judged afterwards by captureSoundsProblem.
export async function soundsPlayedOut(recording, { timeout = 30000, after = 0.3 } = {}) {
  const end = Date.now() + timeout;
  while (Date.now() < end) {
    const samples = recording.recorded();
    const completion = findTone(samples, 660);
    if (completion && samples.length / RECORD_RATE - completion.end >= after + 0.25) return;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}
