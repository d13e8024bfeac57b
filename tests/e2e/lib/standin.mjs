// The stand-in web service as a child process on a free loopback port, with its
// control endpoints (scripted answers, configuration, request log). Ended by
// process id, at the latest when the test process exits.
import { spawn } from 'node:child_process';

const running = new Set();
process.on('exit', () => {
  for (const proc of running) {
    try {
      proc.kill('SIGKILL');
    } catch {
      /* already gone */
    }
  }
});

export class StandinService {
  get bin() {
    const bin = process.env.PIXTROVE_STANDIN_BIN;
    if (!bin) throw new Error('PIXTROVE_STANDIN_BIN is not set');
    return bin;
  }

  async start(args = []) {
    this.proc = spawn(this.bin, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    running.add(this.proc);
    this.exited = new Promise((resolve) => this.proc.once('exit', resolve));
    this.baseUrl = await new Promise((resolve, reject) => {
      let text = '';
      this.proc.stdout.on('data', (d) => {
        text += d.toString();
        const m = text.match(/listening on (http:\/\/127\.0\.0\.1:\d+)\nsecond origin (http:\/\/127\.0\.0\.1:\d+)/);
        if (!m) return;
        this.secondBaseUrl = m[2];
        // Nothing more is read; the service must not keep the test process alive.
        this.proc.stdout.destroy();
        this.proc.unref();
        resolve(m[1]);
      });
      this.proc.once('exit', () => reject(new Error('stand-in service ended before it listened')));
    });
    return this;
  }

  async control(path, body) {
    const res = await fetch(`${this.baseUrl}/__control/${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body ?? {}),
    });
    if (!res.ok) throw new Error(`stand-in control ${path}: ${res.status}`);
  }

  // The release record GET /api/updates/<product>/<version> answers; null: 204.
  feed(record) {
    return this.control('feed', { record });
  }

  // {name, file, mode: "length"|"chunked"|"close", chunkBytes, pauseMs, cutAfter}:
  // served at /packages/<name>.
  servePackage(options) {
    return this.control('package', options);
  }

  // {endpoint: "authorize"|"token"|"userinfo"|"profile"|"uploads"|"analytics"|"upload"|"media"|
  //  "media-second"|"redirect"|"share"|"feed"|"package", status, body, delayMs, hang, times, stallAfter}
  script(answer) {
    return this.control('script', answer);
  }

  // {expiresIn, autoApprove}
  config(values) {
    return this.control('config', values);
  }

  // The cloud library the uploads list pages over: rows as given, each upload put
  // in front (newest first).
  library(rows, { pagination = false } = {}) {
    return this.control('library', { rows, pagination });
  }

  // Bytes at /media/<name> on both origins: {text} or a generated {size}.
  media(name, { text, size, contentType } = {}) {
    return this.control('media', { name, text, size, contentType });
  }

  reset() {
    return this.control('reset');
  }

  async requests(endpoint) {
    const query = endpoint ? `?endpoint=${encodeURIComponent(endpoint)}` : '';
    const res = await fetch(`${this.baseUrl}/__control/requests${query}`);
    return res.json();
  }

  async stop() {
    if (!this.proc || this.proc.exitCode !== null || this.proc.signalCode) return;
    this.proc.kill('SIGTERM');
    await this.exited;
    running.delete(this.proc);
  }
}
