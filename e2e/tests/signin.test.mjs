// Signing in, the job list with its labels and status words, paging, search, and the
// administrator's all-users box, in a real browser against the real tool and the simulator.

import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import * as h from '../lib/harness.mjs';

before(() => h.startSimulator('signin'));
after(h.cleanUp);

const sep = ' \u00b7 ';
const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The regular user's first page as the tool shows it: every job that passes the tool's filter,
// in the centre's order, with the node label (or the bare identifier) and the status word.
const firstPage = [
  ['风洞湍流模拟 wing-v3', '一号结果机（A 区）', '完成'],
  ['GPU 训练 resnet50 第 4 批', '二号结果机（A 区）', '完成'],
  ['气象集合预报 2024-07', '算力中心', '完成'],
  ['全基因组比对 batch-17', '三号结果机（B 区）', '完成'],
  ['蛋白质折叠 MD 模拟 #12', '四号结果机（B 区）', '失败 · 可能仅有日志'],
  ['有限元热分析 chip-a', 'node05', '已取消 · 可能不完整'],  // listed without a label
  ['量子化学 DFT 扫描', 'node06', 'timeout'],  // missing from the labels; unknown status word
  ['地震波反演 区块 B', '二号结果机（A 区）', '完成'],
  ['损坏归档示例 lammps-9', '四号结果机（B 区）', '完成'],
  ['旧结果机归档 2019 批次', 'node07', '完成'],
  ['节点繁忙示例 lammps-10', 'node06', '完成'],
  ['分子对接 虚拟筛选 第 2 轮', '四号结果机（B 区）', '完成'],
  ['时间序列预测 LSTM', '二号结果机（A 区）', '完成'],
];

async function names(page) {
  return (await h.jobEntries(page)).map((j) => j.name);
}

async function resultsNote(page) {
  return page.$eval('#results', (r) => (r.querySelector('.row') ? null : r.textContent));
}

test('sign-in, the job list, paging and search', async (t) => {
  const dir = h.tempDir('campus-e2e-signin-');
  const tool = await h.startTool('signin', dir);
  const browser = await h.openBrowser();
  const {page} = browser;
  await page.goto(tool.url);

  assert.equal(await page.title(), '校园网下载 · Tessivo');
  assert.ok(await page.isVisible('#login'));
  assert.ok(await page.isHidden('main'));

  await t.test('a failed sign-in keeps the user name, empties the password and shows why', async () => {
    await h.signIn(page, 'demo', 'not the password');
    await h.eventually(async () => (await page.textContent('#error')) !== '', 'the failure');
    assert.equal(await page.textContent('#error'),
                 '登录失败，请核对中心账号和密码。连续失败时请稍候再试。');
    assert.equal(await page.inputValue('#user'), 'demo');
    assert.equal(await page.inputValue('#pass'), '');
    assert.ok(await page.isEnabled('#auth button[type=submit]'));
    assert.ok(await page.isVisible('#login'));
    assert.ok(await page.isHidden('main'));
  });

  await t.test('signing in shows the account, the node labels and the status words', async () => {
    await h.signIn(page, 'demo', 'demo-pass');
    await page.waitForSelector('#results > .row');
    assert.equal(await page.textContent('#who'), 'demo · 可下载归档');
    assert.equal(await page.textContent('#error'), '');
    assert.equal(await page.inputValue('#pass'), '');
    assert.ok(await page.isHidden('#login'));
    assert.ok(await page.isHidden('#admin'), 'a regular user gets no all-users box');
    assert.ok(await page.isHidden('#activity'), 'no downloads yet');

    const jobs = await h.jobEntries(page);
    assert.deepEqual(jobs.map((j) => j.name), firstPage.map(([name]) => name));
    for (const [i, [name, node, word]] of firstPage.entries()) {
      assert.match(jobs[i].small, new RegExp(`^[0-9a-f]{8}${escape(sep + node + sep + word)}$`), name);
      assert.equal(jobs[i].button, '下载', name);
    }
    assert.ok(await page.isVisible('#more'), 'the centre has more pages');
    // The folder line comes with the first poll after sign-in.
    await h.eventually(async () => (await page.textContent('#folder')) === `保存位置\u3000${h.toolPath(dir)}`,
                       'the download folder');
  });

  await t.test('next page, the empty-page texts and search', async () => {
    await page.click('#more');
    // A page of the centre's list on which the tool's filter leaves nothing.
    await h.eventually(async () => (await resultsNote(page)) === '本页没有可下载的结果，请翻页。',
                       'the empty page');
    assert.ok(await page.isVisible('#more'));

    await page.click('#more');
    await h.eventually(async () => (await names(page)).length === 3, 'the last page');
    assert.deepEqual(await names(page), ['早期基准 HPL 测试', '早期基准 STREAM 测试', '早期 IO 压测']);
    assert.ok(await page.isHidden('#more'), 'no page after the last');

    // Search ignores case and the spaces around the text; it starts at the first page.
    await page.fill('#query', '  lstm ');
    await page.click('#search button[type=submit]');
    await h.eventually(async () => (await names(page)).length === 1, 'the search result');
    assert.deepEqual(await names(page), ['时间序列预测 LSTM']);
    assert.ok(await page.isHidden('#more'));

    await page.fill('#query', '没有这个作业');
    await page.press('#query', 'Enter');
    await h.eventually(async () => (await resultsNote(page)) === '未找到可下载的结果。', 'no results');
    assert.ok(await page.isHidden('#more'));

    await page.fill('#query', '');
    await page.click('#refresh');
    await h.eventually(async () => (await names(page)).length === firstPage.length, 'the first page');
    assert.equal(await page.textContent('#error'), '');
  });

  await h.assertClean(assert, browser);
});

test('the administrator lists all users\' jobs with the all-users box', async () => {
  const tool = await h.startTool('admin', h.tempDir('campus-e2e-admin-'));
  const browser = await h.openBrowser();
  const {page} = browser;
  await page.goto(tool.url);
  await h.signIn(page, 'admin', 'admin-pass');
  await page.waitForSelector('#results > .row');
  assert.equal(await page.textContent('#who'), 'admin · 可下载归档');
  assert.ok(await page.isVisible('#admin'));
  assert.deepEqual(await names(page), ['集群健康巡检 2024-05', '存储压测 fio-seq']);

  await page.check('#all');
  await page.click('#search button[type=submit]');
  await h.eventually(async () => (await names(page)).length > 2, 'everyone\'s jobs');
  const everyone = await names(page);
  for (const name of ['集群健康巡检 2024-05', '[li.na] 燃烧室大涡模拟', '[wang.fang] 大模型微调 lora-7b',
                      '风洞湍流模拟 wing-v3'])
    assert.ok(everyone.includes(name), `${name} in ${everyone}`);
  assert.ok(!everyone.includes('[li.na] 催化剂筛选（运行中）'), 'a running job has no result yet');

  await page.uncheck('#all');
  await page.click('#refresh');
  await h.eventually(async () => (await names(page)).length === 2, 'only the own jobs again');
  await h.assertClean(assert, browser);
});
