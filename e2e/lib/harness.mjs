// Shared parts of the browser tests: the centre simulator, the tool itself (the real binary,
// started with -no-open) and headless Chromium driven through playwright-core, with watchers
// for console errors, page errors and content-security-policy violations.

import {spawn} from 'node:child_process';
import {createHash} from 'node:crypto';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {fileURLToPath} from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// The build installs the dependencies into its own folder (CAMPUS_E2E_DEPS); a developer who ran
// `npm ci` in e2e/ gets them from there.
const depsDir = process.env.CAMPUS_E2E_DEPS || path.resolve(here, '..');
const requireDeps = createRequire(path.join(depsDir, 'package.json'));
const {chromium} = requireDeps('playwright-core');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run these tests through ctest, or set it by hand`);
  return value;
}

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
  constructor(file, args, logName) {
    this.proc = spawn(file, args, {stdio: ['ignore', 'pipe', 'pipe']});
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
      this.exited.then(({code, signal}) => {
        clearTimeout(timer);
        reject(new Error(`${what}: the process ended (${code ?? signal}) before it was seen`));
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
    return this.proc.exitCode === null && this.proc.signalCode === null;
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

// The simulator on the demo deployment's fixed addresses. Small archives and a slow drip keep a
// run short while progress stays visible.
// The ports are fixed, so a browser test run of another build folder may hold them for a while:
// wait for them rather than fail.
const portsWaitMs = 240000;

export async function startSimulator(name, extraArgs = []) {
  const args = ['--exit-with-parent', '--big-mib', '8', '--rate', '768', ...extraArgs];
  const giveUp = Date.now() + portsWaitMs;
  for (;;) {
    const sim = new child(required('CAMPUS_SIM'), args, `sim-${name}.log`);
    try {
      const announced = await sim.line(/^centre-sim: writing archives .* to (\S+) \.\.\.$/, 30000,
                                       'the simulator\'s archive folder');
      await sim.line(/^centre-sim: ready$/, 60000, 'the simulator to be ready');
      running.push(() => sim.stop());
      return {process: sim, folder: announced.match(/ to (\S+) \.\.\.$/)[1]};
    } catch (e) {
      await sim.stop();
      const taken = sim.errorLines.some((l) => l.includes('Address already in use'));
      if (!taken || Date.now() > giveUp) throw e;
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
}

// The real tool, started as a user would start it without a browser: it prints its URL.
export async function startTool(name, dir) {
  const tool = new child(required('CAMPUS_BINARY'), ['-no-open', '-dir', dir], `tool-${name}.log`);
  running.push(() => tool.stop());
  const url = await tool.line(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/, 10000, 'the tool\'s URL');
  return {process: tool, url, dir};
}

// A fresh headless Chromium profile with one page, watched from its first script on.
export async function openBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'campus-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CAMPUS_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: chromiumFlags,
    viewport: {width: 1000, height: 900},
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
