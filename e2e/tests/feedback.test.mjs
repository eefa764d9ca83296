// What the page shows about a failure wherever the user is: a refusal while the page is scrolled
// far down comes into sight in a small window, and the bar of a failed or cancelled download is
// muted while running and finished ones stay green.

import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import * as h from '../lib/harness.mjs';

before(() => h.startSimulator('feedback'));
after(h.cleanUp);

const sep = ' \u00b7 ';
const green = 'rgb(22, 120, 93)';
const muted = 'rgb(154, 165, 181)';

async function signedIn(name, viewport) {
  const tool = await h.startTool(name, h.tempDir(`campus-e2e-${name}-`));
  const browser = await h.openBrowser({viewport});
  await browser.page.goto(tool.url);
  await h.signIn(browser.page, 'demo', 'demo-pass');
  await browser.page.waitForSelector('#results > .row');
  return browser;
}

function rowOf(name) {
  return `#results > .row:has-text(${JSON.stringify(name)})`;
}

async function entryOf(page, id8) {
  return (await h.progressEntries(page)).find((e) => e.text.startsWith(id8 + sep));
}

test('a refusal at the foot of a long list is shown inside the window', async () => {
  const browser = await signedIn('refusal', {width: 480, height: 360});
  const {page} = browser;
  const last = (await h.jobEntries(page)).at(-1);
  const row = page.locator(rowOf(last.name));
  await row.scrollIntoViewIfNeeded();
  await row.locator('button').click();
  await h.eventually(async () => entryOf(page, last.small.slice(0, 8)), 'the download to be listed');

  // Back at the foot of the list, far below the alert line, the same job again.
  await row.scrollIntoViewIfNeeded();
  assert.ok(await page.evaluate(() => document.getElementById('error').getBoundingClientRect().bottom < 0),
            'the alert line\'s own place is above the window');
  await row.locator('button').click();
  await h.eventually(async () => (await page.textContent('#error')) !== '', 'the refusal');
  assert.equal(await page.textContent('#error'), '该任务已在下载列表中。');
  const shown = await page.evaluate(() => {
    const r = document.getElementById('error').getBoundingClientRect();
    return {top: r.top, bottom: r.bottom, height: innerHeight};
  });
  assert.ok(shown.top >= 0 && shown.bottom <= shown.height, `the alert is in the window: ${JSON.stringify(shown)}`);
  assert.ok(await row.isVisible(), 'the row that was pressed is still on screen');
  // The alert keeps its place in the document, its role and its id.
  const place = await page.$eval('#error', (e) => ({
    before: e.previousElementSibling.id, after: e.nextElementSibling.tagName, role: e.getAttribute('role'),
  }));
  assert.deepEqual(place, {before: 'login', after: 'MAIN', role: 'alert'});
  await h.assertClean(assert, browser);
});

test('failed and cancelled downloads get a muted bar, running and finished ones a green one', async () => {
  const browser = await signedIn('bars', {width: 1000, height: 900});
  const {page} = browser;
  const start = async (name) => {
    const job = (await h.jobEntries(page)).find((j) => j.name === name);
    await page.locator(rowOf(name)).locator('button').click();
    return job.small.slice(0, 8);
  };
  const until = (id8, state) => h.eventually(async () => {
    const e = await entryOf(page, id8);
    return e && e.state === state && e;
  }, `${id8} ${state}`, 30000);

  const running = await start('GPU 训练 resnet50 第 4 批');
  assert.equal((await until(running, 'running')).accent, green);
  const done = await until(await start('时间序列预测 LSTM'), 'done');
  assert.equal(done.accent, green);
  assert.equal(done.value, done.max, 'a full bar');
  const damaged = await until(await start('损坏归档示例 lammps-9'), 'failed');
  assert.equal(damaged.value, damaged.max, 'the damaged archive arrived whole before its check failed');
  assert.equal(damaged.accent, muted);
  assert.equal((await until(await start('旧结果机归档 2019 批次'), 'failed')).accent, muted);

  await page.click(`#progress > .row:has-text(${JSON.stringify(running + sep)}) button`);
  const cancelled = await until(running, 'cancelled');
  assert.equal(cancelled.accent, muted);
  // The texts and classes of the entries are those of any other entry.
  assert.equal(cancelled.message, '已取消本地下载');
  assert.deepEqual(await page.$$eval('#progress progress', (bars) => bars.map((b) => b.className)),
                   ['', '', '', '']);
  await h.assertClean(assert, browser);
});
