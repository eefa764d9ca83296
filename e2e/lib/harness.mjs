// Shared parts of the browser tests: the centre simulator, the tool itself (the real binary,
// started with -no-open: the Linux build, or the Windows exe under wine) and headless Chromium
// driven through playwright-core, with watchers for console errors, page errors and
// content-security-policy violations.

import {spawn, spawnSync} from 'node:child_process';
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';

import {nodeProblem} from './node-check.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const tooOld = nodeProblem();
if (tooOld) throw new Error(tooOld);

// The build installs the dependencies into its own folder (CAMPUS_E2E_DEPS); a developer who ran
// `npm ci` in e2e/ gets them from there.
const depsDir = process.env.CAMPUS_E2E_DEPS || path.resolve(here, '..');
const requireDeps = createRequire(path.join(depsDir, 'package.json'));
const {chromium} = requireDeps('playwright-core');

// The accessibility checker's script, to be run inside a page.
export const axeSource = () => requireDeps('axe-core').source;

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through ctest, or set it by hand`);
  return value;
}

// "linux": the Linux build of the tool; "exe": campus-download.exe under wine.
export const toolKind = process.env.CAMPUS_TOOL_KIND || 'linux';

// The screenshot for the README goes to artifacts; the logs of the simulator and the tool go to
// logs, one folder per build so that runs from several build folders do not mix them.
export const artifacts = process.env.CAMPUS_ARTIFACTS || path.resolve(here, '..', 'artifacts');
const logs = process.env.CAMPUS_LOGS || artifacts;
fs.mkdirSync(artifacts, {recursive: true});
fs.mkdirSync(logs, {recursive: true});

const chromiumFlags = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

// Everything a test started, stopped in reverse order by cleanUp().
const running = [];

export async function cleanUp() {
  while (running.length > 0) {
    const stop = running.pop();
    await stop();
  }
}

// Children still alive when the test process ends (a failed test) do not outlive it.
const children = new Set();
process.on('exit', () => {
  for (const proc of children) {
    if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
  }
});

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  running.push(async () => fs.rmSync(dir, {recursive: true, force: true}));
  return dir;
}

// A child process whose output lines can be awaited.
class child {
  constructor(file, args, logName, env = process.env) {
    this.proc = spawn(file, args, {stdio: ['ignore', 'pipe', 'pipe'], env});
    children.add(this.proc);
    this.lines = [];
    this.errorLines = [];
    this.waiters = [];
    this.log = fs.createWriteStream(path.join(logs, logName));
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => {
        children.delete(this.proc);
        this.log.end();
        resolve({code, signal});
      });
      // A program that cannot be started (missing, not executable) never exits: it has ended
      // now, and the reason goes to whoever waits for it.
      this.proc.on('error', (error) => {
        if (this.proc.pid !== undefined) return;
        this.startError = new Error(`${file} could not be started: ${error.message}`);
        children.delete(this.proc);
        this.log.end(`${this.startError.message}\n`);
        resolve({code: null, signal: null, error: this.startError});
      });
    });
    const take = (stream, tag) => {
      readline.createInterface({input: stream}).on('line', (line) => {
        this.log.write(`${tag} ${line}\n`);
        if (tag !== 'out') {
          this.errorLines.push(line);
          return;
        }
        this.lines.push(line);
        this.waiters = this.waiters.filter((w) => !w(line));
      });
    };
    take(this.proc.stdout, 'out');
    take(this.proc.stderr, 'err');
  }

  // The first output line (already seen or still to come) that matches re.
  line(re, timeoutMs, what) {
    const seen = this.lines.find((l) => re.test(l));
    if (seen !== undefined) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
      this.exited.then(({code, signal, error}) => {
        clearTimeout(timer);
        reject(error ? new Error(`${what}: ${error.message}`)
                     : new Error(`${what}: the process ended (${code ?? signal}) before it was seen`));
      });
      this.waiters.push((l) => {
        if (!re.test(l)) return false;
        clearTimeout(timer);
        resolve(l);
        return true;
      });
    });
  }

  alive() {
    return !this.startError && this.proc.exitCode === null && this.proc.signalCode === null;
  }

  async stop() {
    if (!this.alive()) return this.exited;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
    const end = await this.exited;
    clearTimeout(timer);
    return end;
  }
}

// Where the tool under test expects the centre and the result machines: its build's deployment,
// handed over by the test registration. The Linux tool is built for a test deployment of its own
// (other ports than the demo's, so that the demo and the tests can run side by side); the exe is
// the one built for the demo deployment.
export const deployment = {
  centre: process.env.CAMPUS_CENTRE || '127.0.0.1',
  ports: (process.env.CAMPUS_PORTS || '8443,28445,28446').split(',').map(Number),
  nodes: (process.env.CAMPUS_NODES ||
          'node01=127.0.0.2,node02=127.0.0.3,node03=127.0.0.4,node04=127.0.0.5,node05=127.0.0.6,node06=127.0.0.7')
             .split(',').map((pair) => pair.split('=')),
};

// Every address and port that the simulator listens on: the centre's web service and result
// interface, and the file service on each result machine.
export function simulatorEndpoints() {
  const [web, result, node] = deployment.ports;
  return [
    {host: deployment.centre, port: web, what: 'the centre\'s web service'},
    {host: deployment.centre, port: result, what: 'the centre\'s result interface'},
    ...deployment.nodes.map(([id, host]) => ({host, port: node, what: `${id}'s file service`})),
  ];
}

// Whether host:port can be listened on now; closes its probe again at once.
function free(host, port) {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', (e) => (e.code === 'EADDRINUSE' ? resolve(false) : reject(e)));
    probe.listen({host, port, exclusive: true}, () => probe.close(() => resolve(true)));
  });
}

// The socket inodes listening on the port at host (or on every address) in /proc/net/tcp{,6}.
function listeningInodes(host, port) {
  const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, '0');
  const v4 = host.split('.').map(Number).reverse().map((b) => hex(b, 2)).join('');
  const addresses = new Set([v4, '00000000', '0'.repeat(32), `0000000000000000FFFF0000${v4}`]);
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== '0A') continue;  // 0A: listening
      const [address, portHex] = f[1].split(':');
      if (portHex === hex(port, 4) && addresses.has(address)) inodes.add(f[9]);
    }
  }
  return inodes;
}

// Which process holds host:port, as far as this user may see: "process 1234 (command line)".
export function portHolder(host, port) {
  const inodes = listeningInodes(host, port);
  if (inodes.size === 0) return 'a process that this user cannot see';
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let fds;
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      let target;
      try {
        target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch {
        continue;
      }
      const inode = target.match(/^socket:\[(\d+)\]$/)?.[1];
      if (inode && inodes.has(inode)) {
        let command = '';
        try {
          command = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean).join(' ');
        } catch {}
        return `process ${pid} (${command || 'command line not readable'})`;
      }
    }
  }
  return 'a process that this user cannot see';
}

// The simulators of the browser tests put their archives in a folder with this prefix; a port
// held by one of them is another build folder's test run, which ends soon.
const simTempPrefix = 'campus-e2e-sim-';
const portsWaitMs = 240000;

// Fails at once, naming the port and its holder, when another program holds one of the
// simulator's ports; waits while another build folder's browser tests hold them.
export async function checkPortsFree(waitMs = portsWaitMs) {
  const giveUp = Date.now() + waitMs;
  for (;;) {
    let taken = null;
    for (const e of simulatorEndpoints()) {
      if (!(await free(e.host, e.port))) {
        taken = {...e, holder: portHolder(e.host, e.port)};
        break;
      }
    }
    if (!taken) return;
    const testRun = taken.holder.includes(simTempPrefix);
    if (!testRun || Date.now() > giveUp) {
      throw new Error(`the simulator cannot start: ${taken.host}:${taken.port} (${taken.what}) is in use by ` +
                      `${taken.holder}` + (testRun ? ', another browser test run, for too long' : ''));
    }
    await new Promise((r) => setTimeout(r, 1000));
  }
}

// The simulator on the tool's deployment. Small archives and a slow drip keep a run short while
// progress stays visible.
export async function startSimulator(name, extraArgs = []) {
  const [web, result, node] = deployment.ports;
  const args = ['--exit-with-parent', '--big-mib', '8', '--rate', '768', '--centre', deployment.centre,
                '--web-port', String(web), '--result-port', String(result), '--node-port', String(node),
                '--nodes', deployment.nodes.map((pair) => pair.join('=')).join(','), ...extraArgs];
  for (;;) {
    await checkPortsFree();
    // A folder of its own, which marks its ports as a test run's (see checkPortsFree).
    const temp = fs.mkdtempSync(path.join(os.tmpdir(), simTempPrefix));
    const sim = new child(required('CAMPUS_SIM'), [...args, '--temp', temp], `sim-${name}.log`);
    try {
      const announced = await sim.line(/^centre-sim: writing archives .* to (\S+) \.\.\.$/, 30000,
                                       'the simulator\'s archive folder');
      await sim.line(/^centre-sim: ready$/, 60000, 'the simulator to be ready');
      running.push(async () => {
        await sim.stop();
        fs.rmSync(temp, {recursive: true, force: true});
      });
      return {process: sim, folder: announced.match(/ to (\S+) \.\.\.$/)[1]};
    } catch (e) {
      await sim.stop();
      fs.rmSync(temp, {recursive: true, force: true});
      // Taken between the check and the start: check again, which names the holder.
      if (!sim.errorLines.some((l) => l.includes('Address already in use'))) throw e;
    }
  }
}

// Wine for the exe: one prefix per test process, made at the first start of the tool, its
// server ended and its folder removed at the end.
let winePrefix = null;

function wineEnvironment() {
  const env = {...process.env, WINEPREFIX: path.join(winePrefix, 'prefix'), HOME: path.join(winePrefix, 'home'),
               WINEDEBUG: '-all', LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8',
               // No windows, no offers to install wine's .NET and browser engines, no menu entries.
               WINEDLLOVERRIDES: 'mscoree,mshtml=;winemenubuilder.exe=d'};
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME'])
    delete env[name];
  return env;
}

function prepareWine() {
  if (winePrefix) return;
  winePrefix = fs.mkdtempSync(path.join(os.tmpdir(), 'campus-e2e-wine-'));
  // A new prefix links its user folders to the home's: give it a home of its own.
  fs.mkdirSync(path.join(winePrefix, 'home'));
  running.push(async () => {
    const server = path.join(path.dirname(required('CAMPUS_WINE')), 'wineserver');
    spawnSync(server, ['-k'], {env: wineEnvironment(), stdio: 'ignore', timeout: 30000});
    fs.rmSync(winePrefix, {recursive: true, force: true});
    winePrefix = null;
  });
  const boot = spawnSync(required('CAMPUS_WINE'), ['wineboot', '--init'],
                         {env: wineEnvironment(), stdio: 'ignore', timeout: 180000});
  if (boot.status !== 0) throw new Error(`wineboot --init failed (${boot.status ?? boot.error})`);
}

// A Linux path as the tool shows and takes it: the exe sees "/" as wine's drive Z:.
export function toolPath(linuxPath) {
  return toolKind === 'exe' ? 'Z:' + linuxPath.replaceAll('/', '\\') : linuxPath;
}

// The Linux path of a path that the tool shows.
export function localPath(shown) {
  return toolKind === 'exe' ? shown.replace(/^Z:/i, '').replaceAll('\\', '/') : shown;
}

// The real tool, started as a user would start it without a browser: it prints its URL.
export async function startTool(name, dir) {
  let tool;
  if (toolKind === 'exe') {
    prepareWine();
    tool = new child(required('CAMPUS_WINE'), [required('CAMPUS_BINARY'), '-no-open', '-dir', toolPath(dir)],
                     `tool-${name}.log`, wineEnvironment());
  } else {
    tool = new child(required('CAMPUS_BINARY'), ['-no-open', '-dir', dir], `tool-${name}.log`);
  }
  running.push(() => tool.stop());
  const url = await tool.line(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/, toolKind === 'exe' ? 60000 : 10000,
                              'the tool\'s URL');
  return {process: tool, url, dir};
}

// The real tool started as a double click starts it, opening the browser: the opener is a
// stand-in for xdg-open that records its argument instead. Linux build only.
export async function startToolOpening(name, dir) {
  const home = tempDir(`campus-e2e-${name}-home-`);
  const bin = tempDir(`campus-e2e-${name}-bin-`);
  const opened = path.join(bin, 'opened');
  fs.writeFileSync(path.join(bin, 'xdg-open'),
                   `#!/bin/sh\nprintf '%s\\n' "$1" > '${opened}.tmp' && exec /bin/mv '${opened}.tmp' '${opened}'\n`,
                   {mode: 0o700});
  const env = {PATH: `${bin}:/usr/bin:/bin`, HOME: home};
  const tool = new child(required('CAMPUS_BINARY'), ['-dir', dir], `tool-${name}.log`, env);
  running.push(() => tool.stop());
  const argument = await eventually(() => fs.existsSync(opened) && fs.readFileSync(opened, 'utf8').trim(),
                                    'the opener to be started', 10000);
  return {process: tool, opened: argument, home, dir};
}

// A fresh headless Chromium profile with one page, watched from its first script on.
export async function openBrowser({viewport = {width: 1000, height: 900}} = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'campus-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CAMPUS_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
    viewport,
    locale: 'zh-CN',
  });
  running.push(async () => {
    await context.close();
    fs.rmSync(profile, {recursive: true, force: true});
  });
  await context.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.violatedDirective} blocked ${e.blockedURI}`);
    });
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const watch = {errors: [], posts: []};
  page.on('console', (m) => {
    if (m.type() === 'error') watch.errors.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => watch.errors.push(`page error: ${e.message}`));
  page.on('request', (r) => {
    if (r.method() === 'POST') watch.posts.push({at: Date.now(), body: r.postData() ?? ''});
  });
  return {context, page, watch};
}

// Fails unless the page logged no error (other than those allowed) and broke no CSP rule.
export async function assertClean(assert, browser, allowed = []) {
  const errors = browser.watch.errors.filter((e) => !allowed.some((re) => re.test(e)));
  assert.deepEqual(errors, [], 'console errors or page errors');
  const violations = await browser.page.evaluate(() => window.__cspViolations);
  assert.deepEqual(violations, [], 'content security policy violations');
}

// Polls fn until it returns a truthy value.
export async function eventually(fn, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last seen: ${JSON.stringify(last)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// What the job list shows: for each entry, the job's name and its small print.
export function jobEntries(page) {
  return page.$$eval('#results > .row', (rows) => rows.map((row) => {
    const block = row.querySelector('.grow');
    return {
      name: block.firstChild ? block.firstChild.textContent : '',
      small: block.querySelector('small')?.textContent ?? '',
      button: row.querySelector('button')?.textContent ?? null,
    };
  }));
}

// What the progress list shows, entry by entry.
export function progressEntries(page) {
  return page.$$eval('#progress > .row', (rows) => rows.map((row) => {
    const block = row.querySelector('.grow');
    const bar = block.querySelector('progress');
    const line = bar ? bar.nextElementSibling : null;
    return {
      text: block.firstChild ? block.firstChild.textContent : '',
      value: bar ? bar.value : null,
      accent: bar ? getComputedStyle(bar).accentColor : null,
      max: bar ? bar.max : null,
      message: line ? line.textContent : null,
      state: line ? line.className : null,
      cancel: row.querySelector('button')?.textContent ?? null,
    };
  }));
}

export async function signIn(page, username, password) {
  await page.fill('#user', username);
  await page.fill('#pass', password);
  await page.click('#auth button[type=submit]');
}

export function sha256(file) {
  return createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}
