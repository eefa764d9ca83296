// Downloads from the page: progress moving in MiB, exit refused while one runs, cancel, a
// finished download with its path, and failures shown in red, against the real tool and the
// simulator's slow-drip file service.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';

import * as h from '../lib/harness.mjs';

after(h.cleanUp);

const sep = ' \u00b7 ';
const mib = (n) => (n / 1048576).toFixed(2);
const progressText = /^([0-9a-f]{8}) · (.*) · (\d+\.\d\d) \/ (\d+\.\d\d) MiB$/;

async function startDownload(page, name) {
  const jobs = await h.jobEntries(page);
  const index = jobs.findIndex((j) => j.name === name);
  assert.ok(index >= 0, `${name} is listed`);
  await page.click(`#results > .row:nth-child(${index + 1}) button`);
  return jobs[index].small.slice(0, 8);
}

async function entryOf(page, id8) {
  return (await h.progressEntries(page)).find((e) => e.text.startsWith(id8 + sep));
}

function archivesOf(folder, kind) {
  return fs.readdirSync(folder).filter((f) => f.startsWith(kind + '-')).map((f) => path.join(folder, f));
}

test('downloads from the page', async (t) => {
  const sim = await h.startSimulator('downloads');
  const dir = h.tempDir('campus-e2e-downloads-');
  const tool = await h.startTool('downloads', dir);
  const browser = await h.openBrowser();
  const {page} = browser;
  await page.goto(tool.url);
  await h.signIn(page, 'demo', 'demo-pass');
  await page.waitForSelector('#results > .row');

  let running;  // the medium archive on node02, slow enough to watch
  await t.test('a running download shows its bar and MiB figures moving', async () => {
    running = await startDownload(page, 'GPU 训练 resnet50 第 4 批');
    // The start's reply comes first, then the page asks for the progress list.
    await h.eventually(async () => page.isVisible('#activity'), 'the progress section to appear');
    const first = await h.eventually(async () => {
      const e = await entryOf(page, running);
      return e && e.message === '正在下载' && e.value > 0 && e;
    }, 'the first bytes');
    const [, , node, bytes, size] = first.text.match(progressText);
    assert.equal(node, '二号结果机（A 区）');
    assert.equal(first.state, 'running');
    assert.equal(first.cancel, '取消下载');
    const [archive] = archivesOf(sim.folder, 'medium');
    assert.equal(first.max, fs.statSync(archive).size, 'the bar runs to the archive\'s size');
    assert.equal(size, mib(first.max));
    assert.equal(bytes, mib(first.value));

    const later = await h.eventually(async () => {
      const e = await entryOf(page, running);
      return e && e.value > first.value + 512 * 1024 && e;
    }, 'more bytes');
    assert.notEqual(later.text.match(progressText)[3], bytes, 'the MiB figure moves with the bar');
    // For the README: the signed-in page from its top, with this download under way.
    if (h.toolKind === 'linux') {
      await page.evaluate(() => window.scrollTo(0, 0));
      await page.screenshot({path: path.join(h.artifacts, 'demo.png')});
    }
  });

  await t.test('exit while a download runs is refused and the page keeps working', async () => {
    const before = (await entryOf(page, running)).value;
    await page.click('#exit');
    await h.eventually(async () => (await page.textContent('#error')) !== '', 'the refusal');
    assert.equal(await page.textContent('#error'), '还有任务正在下载，请先取消或等待完成。');
    assert.ok(await page.isVisible('main'));
    await h.eventually(async () => (await entryOf(page, running)).value > before,
                       'polling to go on after the refusal');
    assert.equal(tool.process.alive(), true);
  });

  await t.test('cancel ends the download as cancelled and leaves no file', async () => {
    await page.click('#progress > .row button');
    assert.equal(await page.textContent('#error'), '', 'pressing the button empties the alert line');
    const done = await h.eventually(async () => {
      const e = await entryOf(page, running);
      return e.state === 'cancelled' && e;
    }, 'the cancellation');
    assert.equal(done.message, '已取消本地下载');
    assert.equal(done.cancel, null, 'no cancel button on a cancelled download');
    await h.eventually(() => fs.readdirSync(dir).length === 0, 'the temporary file to go');
  });

  await t.test('a finished download shows where it was saved and no cancel button', async () => {
    const id8 = await startDownload(page, '时间序列预测 LSTM');
    const done = await h.eventually(async () => {
      const e = await entryOf(page, id8);
      return e && e.state === 'done' && e;
    }, 'the download to finish');
    const shown = done.message.match(/^已保存到 (.*)，请回中心核验保存。$/);
    assert.ok(shown, done.message);
    const saved = h.localPath(shown[1]);
    assert.equal(path.dirname(saved), dir);
    assert.match(path.basename(saved), new RegExp(`^result-${id8}[0-9a-f]{24}\\.zip$`));
    assert.equal(done.cancel, null);
    assert.equal(done.value, done.max);
    const [, , , bytes, size] = done.text.match(progressText);
    assert.equal(bytes, size);
    // The saved file is the simulator's archive, byte for byte.
    const tiny = archivesOf(sim.folder, 'tiny').map(h.sha256);
    assert.ok(tiny.includes(h.sha256(saved)), 'the saved archive equals the served one');
    assert.deepEqual(fs.readdirSync(dir), [path.basename(saved)]);
    const colour = await page.$$eval('#progress .done', (lines) => getComputedStyle(lines[0]).color);
    assert.equal(colour, 'rgb(22, 103, 73)');
  });

  await t.test('a refused route and a damaged archive end as failed, in red', async () => {
    const refused = await startDownload(page, '旧结果机归档 2019 批次');
    const routeFailed = await h.eventually(async () => {
      const e = await entryOf(page, refused);
      return e && e.state === 'failed' && e;
    }, 'the refused route');
    assert.equal(routeFailed.message, '没有匹配的校园网直连地址，请核对校园网和工具版本。');
    // Never located: no node, no size, an empty bar of maximum 1.
    assert.equal(routeFailed.text, `${refused}${sep}${sep}0.00 / 0.00 MiB`);
    assert.equal(routeFailed.max, 1);
    assert.equal(routeFailed.value, 0);
    assert.equal(routeFailed.cancel, null);

    const damaged = await startDownload(page, '损坏归档示例 lammps-9');
    const zipFailed = await h.eventually(async () => {
      const e = await entryOf(page, damaged);
      return e && e.state === 'failed' && e;
    }, 'the ZIP check to fail', 30000);
    assert.equal(zipFailed.message, 'ZIP 目录校验失败，请联系管理员。');
    const colours = await page.$$eval('#progress .failed', (lines) => lines.map((l) => getComputedStyle(l).color));
    assert.deepEqual(colours, ['rgb(163, 50, 34)', 'rgb(163, 50, 34)']);

    // Listed in ascending order of job identifier, finished ones included.
    const shown = (await h.progressEntries(page)).map((e) => e.text.slice(0, 8));
    assert.equal(shown.length, 4);
    assert.deepEqual(shown, [...shown].sort());
    assert.equal(fs.readdirSync(dir).length, 1, 'only the finished archive is in the folder');
  });

  await h.assertClean(assert, browser);
});
