// Downloads through broken connections: resumed with range requests until the archive is whole,
// and stopped when the archive has changed between attempts, against the simulator's dropping
// file service.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, afterEach, test} from 'node:test';

import * as h from '../lib/harness.mjs';

after(h.cleanUp);
afterEach(h.cleanUp);

const sep = ' \u00b7 ';

async function signedIn(name, simArgs) {
  const sim = await h.startSimulator(name, simArgs);
  const dir = h.tempDir(`campus-e2e-${name}-`);
  const tool = await h.startTool(name, dir);
  const browser = await h.openBrowser();
  await browser.page.goto(tool.url);
  await h.signIn(browser.page, 'demo', 'demo-pass');
  await browser.page.waitForSelector('#results > .row');
  return {sim, dir, browser};
}

async function start(page, name) {
  const jobs = await h.jobEntries(page);
  const index = jobs.findIndex((j) => j.name === name);
  assert.ok(index >= 0, `${name} is listed`);
  await page.click(`#results > .row:nth-child(${index + 1}) button`);
  return jobs[index].small.slice(0, 8);
}

// Follows one entry to its end, noting every message it showed on the way.
async function follow(page, id8, timeoutMs) {
  const seen = new Set();
  const end = await h.eventually(async () => {
    const e = (await h.progressEntries(page)).find((x) => x.text.startsWith(id8 + sep));
    if (!e) return null;
    seen.add(e.message);
    return ['done', 'failed', 'cancelled'].includes(e.state) && e;
  }, `${id8} to end`, timeoutMs);
  return {end, seen};
}

// The small archive (a little over 2 MiB) broken after every MiB: three attempts, two waits of
// 2 and 5 s.
test('a download broken after every MiB resumes until the archive is whole', async () => {
  const {sim, dir, browser} = await signedIn('resume', ['--drop-every', '1', '--rate', '4096']);
  const {page} = browser;
  const id8 = await start(page, '风洞湍流模拟 wing-v3');
  const {end, seen} = await follow(page, id8, 60000);
  assert.equal(end.state, 'done', end.message);
  assert.ok(seen.has('连接中断，2 秒后重试（1/5）'), `the first retry was shown: ${[...seen]}`);
  assert.ok(seen.has('连接中断，5 秒后重试（2/5）'), `the second retry was shown: ${[...seen]}`);
  assert.equal(end.value, end.max);

  const saved = h.localPath(end.message.match(/^已保存到 (.*)，请回中心核验保存。$/)[1]);
  assert.equal(path.dirname(saved), dir);
  assert.deepEqual(fs.readdirSync(dir), [path.basename(saved)], 'no .part is left');
  const served = fs.readdirSync(sim.folder).filter((f) => f.startsWith('small-'))
                     .map((f) => h.sha256(path.join(sim.folder, f)));
  assert.ok(served.includes(h.sha256(saved)), 'the saved archive equals the served one, byte for byte');
  await h.assertClean(assert, browser);
});

test('an archive replaced between attempts stops the download and leaves nothing', async () => {
  const {dir, browser} = await signedIn('identity', ['--drop-every', '1', '--change-archive']);
  const {page} = browser;
  const id8 = await start(page, '地震波反演 区块 B');
  const {end, seen} = await follow(page, id8, 60000);
  assert.ok(seen.has('连接中断，2 秒后重试（1/5）'), `a resume was tried: ${[...seen]}`);
  assert.equal(end.state, 'failed');
  assert.equal(end.message, '归档身份发生变化，已停止拼接。请刷新列表。');
  assert.ok(end.value > 0 && end.value < end.max, 'the bar stops where the first attempt broke off');
  await h.eventually(() => fs.readdirSync(dir).length === 0, 'the temporary file to go');
  await h.assertClean(assert, browser);
});
