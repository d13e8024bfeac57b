// Starts the real app in the test desktop with remote debugging on a free port,
// talks to its pages over the Chrome DevTools Protocol, and always ends it by
// process id.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { StandinService } from './standin.mjs';

const testBrowser = fileURLToPath(new URL('./test-browser.mjs', import.meta.url));

// An app binds its debugging port only once it has started, and until then the port
// is free for anyone: the kernel hands out the ports of its local range to every
// listen on port 0 and every outgoing connection, and another test process may pick
// the same one. So the ports given out here lie below that range, and each is
// reserved across the machine's test processes (a file naming the process that took
// it) until that process ends.
const portReservations = path.join('/tmp', 'pixtrove-e2e-ports');

function localRangeStart() {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
}

// True when this process now holds the port; a reservation whose process has ended
// is removed (and the port left for a later try).
function reservePort(port) {
  fs.mkdirSync(portReservations, { recursive: true });
  const file = path.join(portReservations, String(port));
  try {
    fs.writeFileSync(file, String(process.pid), { flag: 'wx' });
    return true;
  } catch (e) {
    if (e.code !== 'EEXIST') throw e;
  }
  try {
    const owner = Number(fs.readFileSync(file, 'utf8'));
    if (!owner || !fs.existsSync(`/proc/${owner}`)) fs.unlinkSync(file);
  } catch { /* taken or removed meanwhile */ }
  return false;
}

// Gives the port back once the app that had it has ended, so reservations do not pile
// up over the runs on one machine.
function releasePort(port) {
  const file = path.join(portReservations, String(port));
  try {
    if (Number(fs.readFileSync(file, 'utf8')) === process.pid) fs.unlinkSync(file);
  } catch { /* never reserved, or gone */ }
}

const bindable = (port) => new Promise((resolve) => {
  const srv = net.createServer();
  srv.unref();
  srv.once('error', () => resolve(false));
  srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
});

export async function freePort() {
  const high = localRangeStart();
  const low = Math.max(1024, high - 12000);
  for (let attempt = 0; attempt < 500; attempt++) {
    const port = low + Math.floor(Math.random() * (high - low));
    if (reservePort(port) && await bindable(port)) return port;
  }
  throw new Error(`no free port between ${low} and ${high}`);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The processes below `pid`, each as "pid:start time" (so a process id the system
// hands out again later is never taken for one of them), read from /proc.
function descendants(pid) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const fields = statFields(Number(entry));
    if (fields) parents.set(Number(entry), { parent: Number(fields[1]), id: `${entry}:${fields[19]}` });
  }
  const found = [];
  const ids = [];
  for (let i = -1; i < found.length; i += 1) {
    const parent = i < 0 ? pid : found[i];
    for (const [child, p] of parents) {
      if (p.parent !== parent) continue;
      found.push(child);
      ids.push(p.id);
    }
  }
  return ids;
}

// The fields of /proc/PID/stat after the name (which may hold spaces), or null.
function statFields(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

const running = (id) => {
  const [pid, started] = id.split(':');
  const fields = statFields(Number(pid));
  return fields !== null && fields[19] === started && fields[0] !== 'Z';
};

// Waits up to `ms` for the processes to end, then kills those left.
async function endProcesses(ids, ms) {
  const end = Date.now() + ms;
  while ([...ids].some(running) && Date.now() < end) await sleep(50);
  for (const id of ids) {
    if (!running(id)) continue;
    try {
      process.kill(Number(id.split(':')[0]), 'SIGKILL');
    } catch {
      /* ended */
    }
  }
}

export async function waitFor(what, fn, { timeout = 30000, interval = 100 } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
}

// A fresh, private home for one app run: data directory, config, runtime dir.
export function makeSandbox(prefix = 'pixtrove-e2e-') {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    config: path.join(root, 'config'),
    data: path.join(root, 'data'),
    cache: path.join(root, 'cache'),
    runtime: path.join(root, 'runtime'),
    // The app's temporary folders (recording work folders among them) are its own:
    // in the machine's /tmp a start-up sweep would take a killed app's recording of
    // another test running beside it for one of its own.
    tmp: path.join(root, 'tmp'),
  };
  for (const d of Object.values(dirs)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  return dirs;
}

export class CdpSession {
  constructor(wsUrl) {
    this.wsUrl = wsUrl;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
  }

  async open() {
    this.ws = new WebSocket(this.wsUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      this.ws.once('open', resolve);
      this.ws.once('error', reject);
    });
    this.ws.on('message', (data) => {
      const msg = JSON.parse(data.toString());
      if (msg.id && this.pending.has(msg.id)) {
        const { resolve, reject } = this.pending.get(msg.id);
        this.pending.delete(msg.id);
        if (msg.error) reject(new Error(`${msg.error.message} ${msg.error.data || ''}`));
        else resolve(msg.result);
      } else if (msg.method) {
        for (const l of this.listeners) l(msg);
      }
    });
    this.ws.on('close', () => {
      for (const { reject } of this.pending.values()) reject(new Error('CDP connection closed'));
      this.pending.clear();
    });
    return this;
  }

  // A call after the app has gone fails at once: its answer would never come, and a
  // test would hang instead of failing with the app's output.
  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      if (this.ws.readyState !== WebSocket.OPEN) {
        reject(new Error('CDP connection closed'));
        return;
      }
      this.pending.set(id, { resolve, reject });
      this.ws.send(JSON.stringify({ id, method, params }), (error) => {
        if (!error || !this.pending.has(id)) return;
        this.pending.delete(id);
        reject(error);
      });
    });
  }

  on(fn) {
    this.listeners.push(fn);
  }

  // Evaluates an expression in the page (promises awaited) and returns its value.
  async evaluate(expression) {
    const r = await this.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
      userGesture: true,
    });
    if (r.exceptionDetails) {
      const d = r.exceptionDetails;
      const text = d.exception?.description || d.exception?.value || d.text;
      const err = new Error(`page threw: ${typeof text === 'string' ? text : JSON.stringify(text)}`);
      err.pageValue = d.exception?.value;
      throw err;
    }
    return r.result.value;
  }

  close() {
    try {
      this.ws?.close();
    } catch {
      /* already closed */
    }
  }
}

// One stand-in web service per test process, shared by every app it starts.
let sharedService;
export function standinService() {
  sharedService ??= new StandinService().start();
  return sharedService;
}

const sessionFiles = ['oauth-session.json', 'user.key'];
const appDataDir = (sandbox) => path.join(sandbox.config, 'pixtrove-app-client');

// Signs in through the real road: oauth_login opens the test browser, which takes
// the service's redirect and starts the app again with the pixtrove:// address.
export async function signInThroughBrowser(app) {
  const page = await app.page(/^app:\/\/localhost\/src\/index\.html/);
  try {
    await waitFor('the page bridge', () => page.evaluate('typeof window.__APP_SHELL__?.core?.invoke === "function"'));
    const login = await page.evaluate(`__APP_SHELL__.core.invoke('oauth_login')`);
    if (!login?.ok) throw new Error(`oauth_login answered ${JSON.stringify(login)}`);
    await waitFor('the sign-in', async () => (await page.evaluate(`__APP_SHELL__.core.invoke('oauth_is_authenticated')`)).authenticated);
  } finally {
    page.close();
    app.sessions = app.sessions.filter((s) => s !== page);
  }
}

// A signed-in session made once per test process, copied into every sandbox that
// asks for one, so each app starts signed in as after a restart.
let signedInTemplate;
function signedInSession() {
  signedInTemplate ??= (async () => {
    const sandbox = makeSandbox('pixtrove-e2e-signed-in-');
    process.on('exit', () => fs.rmSync(sandbox.root, { recursive: true, force: true }));
    const app = new App({ sandbox, signedIn: false });
    try {
      await app.start();
      await signInThroughBrowser(app);
    } finally {
      await app.stop();
    }
    return appDataDir(sandbox);
  })();
  return signedInTemplate;
}

// Puts the process's signed-in session into a sandbox unless it has one, so an app
// started there (with the stand-in's address) starts signed in.
export async function storeSignedInSession(sandbox) {
  const dir = appDataDir(sandbox);
  if (fs.existsSync(path.join(dir, 'oauth-session.json'))) return;
  const template = await signedInSession();
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  for (const name of sessionFiles) {
    fs.copyFileSync(path.join(template, name), path.join(dir, name));
    fs.chmodSync(path.join(dir, name), 0o600);
  }
}

export class App {
  // signedIn (default true): the app starts with a stored session of the stand-in
  // service; false: signed out, as a new user.
  constructor({ sandbox, args = [], env = {}, signedIn = true } = {}) {
    this.sandbox = sandbox || makeSandbox();
    this.args = args;
    this.extraEnv = env;
    this.signedIn = signedIn;
    this.sessions = [];
    this.output = '';
  }

  get bin() {
    const bin = process.env.PIXTROVE_BIN;
    if (!bin) throw new Error('PIXTROVE_BIN is not set');
    return bin;
  }

  env() {
    const s = this.sandbox;
    return {
      ...process.env,
      HOME: s.home,
      XDG_CONFIG_HOME: s.config,
      XDG_DATA_HOME: s.data,
      XDG_CACHE_HOME: s.cache,
      XDG_RUNTIME_DIR: s.runtime,
      ...(s.tmp ? { TMPDIR: s.tmp } : {}),
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${this.port}`,
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu --disable-background-networking --disable-component-update',
      PIXTROVE_SERVICE_BASE_URL: this.service.baseUrl,
      ...this.extraEnv,
      // Sign-in addresses go to the stand-in; others to the test's own browser.
      BROWSER: testBrowser,
      PIXTROVE_TEST_NEXT_BROWSER: this.extraEnv.BROWSER || process.env.BROWSER || '/bin/true',
    };
  }

  // Copies the process's signed-in session into this sandbox unless it has one.
  async provideSession() {
    await storeSignedInSession(this.sandbox);
  }

  async start() {
    this.service = await standinService();
    if (this.signedIn) await this.provideSession();
    this.port = await freePort();
    // No timer of the app can start before this instant, so intervals measured from
    // it are never short however long the start takes on a busy machine.
    this.spawnedAt = Date.now();
    this.proc = spawn(this.bin, this.args, { env: this.env(), stdio: ['ignore', 'pipe', 'pipe'] });
    // A program that cannot be started never exits; it ends here as well.
    this.exited = new Promise((resolve) => {
      this.proc.once('exit', (code, signal) => resolve({ code, signal }));
      this.proc.once('error', (error) => {
        this.output += `\n${error.message}\n`;
        resolve({ code: null, signal: null, error });
      });
    });
    const keep = (d) => {
      this.output += d.toString();
      if (this.output.length > 200000) this.output = this.output.slice(-100000);
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    return this;
  }

  async targets() {
    const res = await fetch(`http://127.0.0.1:${this.port}/json/list`);
    return res.json();
  }

  // Connects to the first page whose URL matches, once its document is the one at
  // that URL: a target lists the address it is navigating to while it still holds
  // the empty document it was made with (loaded, with no title).
  async page(match = /.*/, { timeout = 30000 } = {}) {
    const target = await waitFor(`a page matching ${match}`, async () => {
      if (this.proc.exitCode !== null) throw new Error(`app exited early:\n${this.output}`);
      const list = await this.targets();
      return list.find((t) => t.type === 'page' && match.test(t.url));
    }, { timeout });
    const session = await new CdpSession(target.webSocketDebuggerUrl).open();
    this.sessions.push(session);
    await session.send('Runtime.enable');
    await waitFor(`the document at ${match}`, async () => match.test(await session.evaluate('location.href')),
      { timeout, interval: 20 });
    return session;
  }

  // Ends the app by process id: a polite request first, then SIGKILL. Its children
  // are waited for as well: an encoder whose app was killed still writes out what
  // its input held, into the sandbox that is about to be removed.
  async stop({ graceMs = 5000 } = {}) {
    for (const s of this.sessions) s.close();
    this.sessions = [];
    if (!this.proc) return this.exited;
    if (this.proc.exitCode !== null || this.proc.signalCode) {
      releasePort(this.port);
      return this.exited;
    }
    const children = new Set(descendants(this.proc.pid));
    this.proc.kill('SIGTERM');
    let done = await Promise.race([this.exited, sleep(graceMs).then(() => null)]);
    if (!done) {
      for (const id of descendants(this.proc.pid)) children.add(id);
      this.proc.kill('SIGKILL');
      done = await this.exited;
    }
    await endProcesses(children, graceMs);
    releasePort(this.port);
    return done;
  }

  cleanup() {
    fs.rmSync(this.sandbox.root, { recursive: true, force: true });
  }
}

// Records existing files as captures the app wrote itself, as its save roads do:
// path, device, inode, size and time in the store of its data directory. Only these does a
// removal from the library delete.
export function markOwnCaptures(sandbox, files) {
  const dir = appDataDir(sandbox);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const records = files.filter((f) => fs.existsSync(f)).map((f) => {
    const st = fs.lstatSync(f, { bigint: true });
    return `{"path":${JSON.stringify(f)},"device":${st.dev},"inode":${st.ino},"size":${st.size},"mtimeNs":${st.mtimeNs}}`;
  });
  fs.writeFileSync(path.join(dir, 'own-captures.json'), `{"version":2,"files":[${records.join(',')}]}`, { mode: 0o600 });
}

// Runs fn with a started app and always ends it, even when fn throws.
export function withApp(options, fn) {
  return withStartedApp(new App(options), fn, options ?? {});
}

// The same for an app made otherwise (an App of a kind of its own).
export async function withStartedApp(app, fn, { keepSandbox = false } = {}) {
  try {
    await app.start();
    return await fn(app);
  } catch (e) {
    e.message += `\n--- app output ---\n${app.output.slice(-8000)}`;
    throw e;
  } finally {
    await app.stop();
    if (!keepSandbox) app.cleanup();
  }
}

// The main page once its start-up has finished (the curtain gone).
export async function startedMainPage(app) {
  const page = await app.page(/\/src\/index\.html/);
  await waitFor('the main page to finish starting', async () =>
    page.evaluate("document.readyState === 'complete' && !document.documentElement.classList.contains('app-booting')" +
      " && typeof window.__APP_SHELL__?.core?.invoke === 'function'"));
  return page;
}

// A command from a page, answered as { ok: true, v } or { ok: false, e } instead of throwing.
export const invoke = (page, command, args = {}) =>
  page.evaluate(`window.__APP_SHELL__.core.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)})
    .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e: String(e) }))`);

// The started main page, counting the announcements of saved settings changes in
// window.__settingsSaved.
export async function startedSettingsPage(app) {
  const page = await startedMainPage(app);
  await page.evaluate(`window.__settingsSaved = 0;
    window.addEventListener('pixtrove-settings-saved', () => { window.__settingsSaved += 1; }); true`);
  return page;
}

// Opens a panel of the main page through its navigation row, as a click does.
export async function openPanel(page, id) {
  await page.evaluate(`document.querySelector('.nav-row[data-nav="${id}"]').click(); true`);
  await waitFor(`panel ${id}`, () => page.evaluate(`!document.querySelector('section[data-panel="${id}"]').hidden`));
}

// Hands a back-end event to the page's own listeners, as the back end's delivery
// does, for tests of what a page shows for an event they cannot cause here (pages
// may not send the back end's events). The delivery signal's place and the page's
// document key are learnt from the answer to one call: the bridge's delivery
// signal is declared right after its answer signal.
export const deliverEvent = (page, name, payload) => page.evaluate(`(async () => {
  const transport = qt.webChannelTransport;
  if (!window.__testDelivery) {
    const receive = transport.onmessage;
    let answer = null;
    transport.onmessage = (message) => {
      const data = typeof message.data === 'string' ? JSON.parse(message.data) : message.data;
      if (!answer && data && data.type === 1 && Array.isArray(data.args) && typeof data.args[2] === 'boolean') answer = data;
      receive(message);
    };
    await window.__APP_SHELL__.core.invoke('plugin:event|unlisten', { event: 'x', eventId: -1 }).catch(() => {});
    transport.onmessage = receive;
    if (!answer) return 'no answer seen';
    window.__testDelivery = { receive, object: answer.object, signal: answer.signal + 1, document: answer.args[0] };
  }
  const d = window.__testDelivery;
  const ids = Array.from({ length: 500 }, (_, i) => i + 1);
  d.receive({ data: JSON.stringify({ type: 1, object: d.object, signal: d.signal,
    args: [d.document, ${JSON.stringify(name)}, ${JSON.stringify(JSON.stringify(payload))}, ids] }) });
  return true;
})()`);

// Captures of the app go to `folder` as `pattern`.png, with the other capture
// settings given; asserts that the settings took.
export async function saveCapturesInto(page, folder, capture = {}) {
  const patched = await invoke(page, 'settings_patch', {
    partial: {
      capture: {
        saveLocationMode: 'custom', customSavePath: folder, useDateSubfolder: false, fileNamePattern: 'Shot',
        fileExistsAction: 'append_number', uploadToCloudAfterCapture: false, copyToClipboard: false, ...capture,
      },
    },
  });
  if (!patched.ok) throw new Error(`settings_patch answered ${patched.e}`);
}
