// How the progress bars look, judged on the rendered pixels at a narrow and a wide window: a
// finished download's bar is green, while a failed, a cancelled and a refused one (0 of 0 bytes)
// read as stopped: light and hatched or empty, with nothing near-black and no green. A long
// download folder stays inside its card.

import assert from 'node:assert/strict';
import path from 'node:path';
import {after, before, test} from 'node:test';
import zlib from 'node:zlib';

import * as h from '../lib/harness.mjs';

before(() => h.startSimulator('bars'));
after(h.cleanUp);

const sep = ' \u00b7 ';
const shots = process.env.CAMPUS_LOGS || h.artifacts;

// The pixels of a PNG as Chromium writes it (8 bits a sample, RGB or RGBA, not interlaced).
function decodePng(png) {
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const channels = {2: 3, 6: 4}[png[25]];
  assert.ok(png[24] === 8 && channels && png[28] === 0, 'an 8-bit RGB(A) PNG');
  const chunks = [];
  for (let at = 8; at < png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') chunks.push(png.subarray(at + 8, at + 8 + length));
    at += length + 12;
  }
  const raw = zlib.inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const out = Buffer.alloc(height * stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let x = 0; x < stride; x++) {
      const v = raw[y * (stride + 1) + 1 + x];
      const a = x >= channels ? out[y * stride + x - channels] : 0;
      const b = y > 0 ? out[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? out[(y - 1) * stride + x - channels] : 0;
      const paeth = () => {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      };
      const predicted = [0, a, b, (a + b) >> 1, 0][filter] ?? 0;
      out[y * stride + x] = (v + (filter === 4 ? paeth() : predicted)) & 255;
    }
  }
  const pixels = [];
  for (let i = 0; i < out.length; i += channels) pixels.push([out[i], out[i + 1], out[i + 2]]);
  return {width, height, pixels};
}

const luminance = ([r, g, b]) => 0.299 * r + 0.587 * g + 0.114 * b;
const greenish = ([r, g, b]) => g > r + 40 && g > b + 10;

// Where each entry's bar is on the page, by the entry's first eight identifier characters. The
// page redraws the list at each poll, always in the same places, so boxes and a later shot agree.
function barBoxes(page) {
  return page.$$eval('#progress > .row', (rows) => Object.fromEntries(rows.map((row) => {
    const r = row.querySelector('progress').getBoundingClientRect();
    const box = {x: Math.round(r.left + scrollX), y: Math.round(r.top + scrollY),
                 width: Math.round(r.width), height: Math.round(r.height)};
    return [row.querySelector('.grow').firstChild.textContent.slice(0, 8), box];
  })));
}

// Where the folder line and its card's right edge are on the page.
function folderBox(page) {
  return page.$eval('#folder', (p) => {
    const r = p.getBoundingClientRect();
    return {text: p.textContent, cardRight: Math.round(p.closest('section').getBoundingClientRect().right + scrollX),
            top: Math.round(r.top + scrollY), bottom: Math.round(r.bottom + scrollY)};
  });
}

// The darkest pixel right of the card, beside the folder line: the page's light ground unless
// the line runs out of its card.
function darkestBeside(shot, folder) {
  let darkest = 255;
  for (let y = folder.top; y < folder.bottom; y++) {
    for (let x = folder.cardRight + 1; x < shot.width; x++) darkest = Math.min(darkest, luminance(shot.pixels[y * shot.width + x]));
  }
  return darkest;
}

// A bar's look: its darkest and mean luminance, the share of green pixels, and the spread of
// luminance along its middle row (stripes). The rounded ends blend into the page and are left out.
function look(shot, box) {
  const inside = [];
  for (let y = box.y + 1; y < box.y + box.height - 1; y++) {
    for (let x = box.x + box.height; x < box.x + box.width - box.height; x++) inside.push(shot.pixels[y * shot.width + x]);
  }
  const middle = [];
  const y = box.y + Math.floor(box.height / 2);
  for (let x = box.x + box.height; x < box.x + box.width - box.height; x++) middle.push(luminance(shot.pixels[y * shot.width + x]));
  const lum = inside.map(luminance);
  return {
    darkest: Math.min(...lum),
    mean: lum.reduce((s, v) => s + v, 0) / lum.length,
    green: inside.filter(greenish).length / inside.length,
    stripes: Math.max(...middle) - Math.min(...middle),
    width: box.width,
  };
}

test('stopped bars read as stopped at a narrow and a wide window; a finished one is green', async () => {
  // A folder name with no place to break a line, wider than a narrow card.
  const dir = path.join(h.tempDir('campus-e2e-bars-'), 'ResultsOfTheComputeCentreKeptForTheNarrowWindowCheck2024');
  const tool = await h.startTool('bars', dir);
  const wide = await h.openBrowser({viewport: {width: 1280, height: 900}});
  await wide.page.goto(tool.url);
  await h.signIn(wide.page, 'demo', 'demo-pass');
  await wide.page.waitForSelector('#results > .row');
  const entryOf = async (page, id8) => (await h.progressEntries(page)).find((e) => e.text.startsWith(id8 + sep));
  const start = async (name) => {
    const job = (await h.jobEntries(wide.page)).find((j) => j.name === name);
    await wide.page.locator(`#results > .row:has-text(${JSON.stringify(name)})`).locator('button').click();
    return job.small.slice(0, 8);
  };
  const until = (id8, ok, what) => h.eventually(async () => {
    const e = await entryOf(wide.page, id8);
    return e && ok(e) && e;
  }, `${id8} ${what}`, 30000);

  const bars = {};
  bars.done = await start('时间序列预测 LSTM');
  await until(bars.done, (e) => e.state === 'done', 'done');
  bars.damaged = await start('损坏归档示例 lammps-9');
  await until(bars.damaged, (e) => e.state === 'failed' && e.value === e.max, 'failed whole');
  bars.refused = await start('旧结果机归档 2019 批次');
  await until(bars.refused, (e) => e.state === 'failed' && e.value === 0, 'refused');
  bars.cancelled = await start('GPU 训练 resnet50 第 4 批');
  // A quarter in, so that the part that arrived is wider than the bar's rounded end.
  await until(bars.cancelled, (e) => e.value > e.max / 4, 'a quarter in');
  await wide.page.click(`#progress > .row:has-text(${JSON.stringify(bars.cancelled + sep)}) button`);
  await until(bars.cancelled, (e) => e.state === 'cancelled' && e.value < e.max, 'cancelled part-way');

  // The same tool seen in a narrow window: the page shows the signed-in state at load.
  const narrow = await h.openBrowser({viewport: {width: 360, height: 740}});
  await narrow.page.goto(tool.url);
  // Its entries name the nodes by label once its list has loaded; shot before, they shift.
  const texts = async (page) => (await h.progressEntries(page)).map((e) => e.text).sort().join('\n');
  const wanted = await texts(wide.page);
  await h.eventually(async () => (await texts(narrow.page)) === wanted, 'the narrow page\'s entries as the wide one\'s');

  for (const [size, browser] of Object.entries({wide, narrow})) {
    const boxes = await barBoxes(browser.page);
    const folder = await folderBox(browser.page);
    const shot = decodePng(await browser.page.screenshot({path: path.join(shots, `bars-${size}.png`), fullPage: true}));
    const seen = {};
    for (const [kind, id8] of Object.entries(bars)) seen[kind] = look(shot, boxes[id8]);
    const report = JSON.stringify(seen);
    assert.ok(seen.done.green > 0.9, `${size}: the finished bar is green: ${report}`);
    for (const kind of ['damaged', 'refused', 'cancelled']) {
      assert.ok(seen[kind].darkest > 140, `${size}: nothing near-black in the ${kind} bar: ${report}`);
      assert.equal(seen[kind].green, 0, `${size}: no green in the ${kind} bar: ${report}`);
    }
    // The whole damaged archive arrived: its bar is full but hatched, not a plain full bar.
    assert.ok(seen.damaged.stripes > 20, `${size}: the full failed bar is hatched: ${report}`);
    // Nothing arrived for the refused route: an empty light slot.
    assert.ok(seen.refused.mean > 225 && seen.refused.stripes < 10, `${size}: the refused bar is empty: ${report}`);
    assert.ok(seen.cancelled.stripes > 20, `${size}: the cancelled bar shows the part that arrived: ${report}`);
    assert.ok(seen.done.width > (size === 'wide' ? 500 : 200), `${size}: the bar spans its entry: ${report}`);
    assert.equal(folder.text, `保存位置\u3000${h.toolPath(dir)}`);
    assert.equal(shot.width, browser.page.viewportSize().width, `${size}: nothing is wider than the window`);
    assert.ok(darkestBeside(shot, folder) > 230, `${size}: the folder line stays in its card: ${JSON.stringify(folder)}`);
  }
  // The texts and classes of the entries are the page's own.
  assert.deepEqual((await h.progressEntries(narrow.page)).map((e) => e.state).sort(),
                   ['cancelled', 'done', 'failed', 'failed']);
  assert.deepEqual(await narrow.page.$$eval('#progress progress', (all) => all.map((b) => b.className)),
                   ['', '', '', '']);
  await h.assertClean(assert, wide);
  await h.assertClean(assert, narrow);
});
