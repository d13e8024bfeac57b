// The known test picture (tools/test_pattern.h) over the whole X screen, repainted
// with a new seed on request.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { waitFor } from './app.mjs';

export const patternPixel = (x, y, seed) =>
  [x % 251, y % 241, (Math.floor(x / 251) + 7 * Math.floor(y / 241) + 37 * seed) % 256, 255];

export class Pattern {
  constructor(bin = path.join(path.dirname(process.env.PIXTROVE_BIN), 'tools', 'pixtrove-test-pattern')) {
    this.proc = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.readies = 0;
    this.proc.stdout.on('data', (d) => {
      this.readies += (d.toString().match(/ready/g) || []).length;
    });
  }

  // A seed repaints; "raise" and "lower" restack the picture's window.
  async send(line) {
    const before = this.readies;
    if (line !== undefined) this.proc.stdin.write(`${line}\n`);
    await waitFor('the test picture', () => this.readies > before || (line === undefined && this.readies > 0));
  }

  stop() {
    this.proc.stdin.end();
    this.proc.kill('SIGTERM');
  }
}
