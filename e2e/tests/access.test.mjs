// The page for keyboard and screen-reader users, in a real browser against the real tool: the
// accessibility checker in every state, a walk by keyboard alone in which the focus never falls
// to the body, controls named after the job they act on, and progress, the empty list and the
// exit spoken through live regions that speak only what changed.

import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import * as h from '../lib/harness.mjs';

// A slow drip, so that the running download outlasts the walk even on a busy machine.
before(() => h.startSimulator('access', ['--rate', '256']));
after(h.cleanUp);

const sep = ' \u00b7 ';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The rules that the page's fixed layout breaks, and why: while the page works, the intro
// paragraph stands between the page header and the sign-in section or the main area, outside
// every landmark (region); after exit the body holds only its final text (landmark-one-main,
// page-has-heading-one).
const working = ['region'];
const forced = {exited: ['landmark-one-main', 'page-has-heading-one']};

// What the checker finds in the page's present state beyond the rules allowed there.
async function axeFindings(page, state) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(h.axeSource());
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, {resultTypes: ['violations']});
    return result.violations.map((v) => ({id: v.id, nodes: v.nodes.map((n) => n.target.join(' '))}));
  });
  const allowed = new Set(forced[state] ?? working);
  return {state, violations: violations.filter((v) => !allowed.has(v.id))};
}

async function checkAxe(page, state) {
  assert.deepEqual(await axeFindings(page, state), {state, violations: []});
}

// The element that has the focus, described; null while the focus is on the body.
function focused(page) {
  return page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return null;
    return {tag: a.tagName, id: a.id, text: a.textContent.slice(0, 40)};
  });
}

async function assertFocusKept(page, when) {
  assert.notEqual(await focused(page), null, `the focus fell to the body ${when}`);
}

const isFocused = (locator) => locator.evaluate((e) => e === document.activeElement);

// Tab (or Shift+Tab) until the target has the focus; each stop is handed to visit.
async function tabTo(page, target, {back = false, visit = async () => {}} = {}) {
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
    await visit();
    if (await isFocused(target)) return;
  }
  throw new Error(`the keyboard never reached ${target}`);
}

// Whether some text of the page lies inside a live region, read from the browser's
// accessibility tree: the politeness of the nearest live region around it, or null.
async function liveAround(cdp, text) {
  const {nodes} = await cdp.send('Accessibility.getFullAXTree');
  const byId = new Map(nodes.map((n) => [n.nodeId, n]));
  const found = nodes.filter((n) => n.role?.value === 'StaticText' && n.name?.value === text);
  assert.ok(found.length > 0, `"${text}" is in the accessibility tree`);
  for (let n = found[0]; n; n = byId.get(n.parentId)) {
    const live = (n.properties ?? []).find((p) => p.name === 'live');
    if (live && live.value.value !== 'off') return live.value.value;
  }
  return null;
}

// Holds back the next request of the given action until the returned release is called.
async function holdAction(page, url, action) {
  let release;
  const held = new Promise((r) => (release = r));
  let arrived;
  const seen = new Promise((r) => (arrived = r));
  await page.route(url, async (route) => {
    if (JSON.parse(route.request().postData() ?? '{}').Action === action) {
      arrived();
      await held;
    }
    await route.continue();
  });
  return {seen, release: async () => {
    release();
    await page.unrouteAll({behavior: 'wait'});
  }};
}

const statusPosts = (watch) => watch.posts.filter((p) => JSON.parse(p.body).Action === 'status').length;

// Until the page has handled this many more polls: the next one starts only after the last
// reply was shown.
async function polls(watch, count) {
  const from = statusPosts(watch);
  await h.eventually(() => statusPosts(watch) >= from + count + 1, `${count} polls`, (count + 2) * 2000);
}

test('the page for keyboard and screen-reader users', async (t) => {
  const tool = await h.startTool('access', h.tempDir('campus-e2e-access-'));
  // Short enough that the list scrolls under the alert line.
  const browser = await h.openBrowser({viewport: {width: 900, height: 560}});
  const {page, watch} = browser;
  const cdp = await browser.context.newCDPSession(page);
  await page.goto(tool.url);
  const who = page.locator('#who');

  await t.test('signed out, and after a failed sign-in by keyboard', async () => {
    const signedOut = await axeFindings(page, 'signed out');
    await tabTo(page, page.locator('#user'));
    await page.keyboard.type('demo');
    await page.keyboard.press('Tab');
    await page.keyboard.type('not the password');
    await page.keyboard.press('Enter');
    await h.eventually(async () => (await page.textContent('#error')) !== '', 'the failure');
    await assertFocusKept(page, 'after a failed sign-in');
    assert.deepEqual(signedOut, {state: 'signed out', violations: []});
    await checkAxe(page, 'signed out');
  });

  await t.test('signing in by keyboard leaves the focus on the list\'s heading', async () => {
    await page.focus('#pass');
    await page.keyboard.type('demo-pass');
    await tabTo(page, page.locator('#auth button[type=submit]'));
    await page.keyboard.press('Enter');
    await page.waitForSelector('#results > .row');
    await h.eventually(() => isFocused(who), 'the focus on the list\'s heading', 5000);
    await checkAxe(page, 'signed in');
  });

  let jobs;
  await t.test('each download button is named after its job', async () => {
    jobs = await h.jobEntries(page);
    assert.equal(jobs.length, 13);
    for (const job of jobs) {
      const named = page.getByRole('button', {name: `下载 ${job.name}`, exact: true});
      assert.equal(await named.count(), 1, job.name);
      assert.equal(await named.textContent(), '下载', 'the visible text stays');
    }
  });

  const idOf = (name) => jobs.find((j) => j.name === name).small.slice(0, 8);
  const running = 'GPU 训练 resnet50 第 4 批';
  const runningJob = () => `${idOf(running)}${sep}二号结果机（A 区）`;
  // The controls are found by their place; their names are checked on their own.
  const startButton = (name) => page.locator(`#results > .row:has-text(${JSON.stringify(name)}) button`);
  const cancel = () => page.locator(`#progress > .row:has-text(${JSON.stringify(idOf(running) + sep)}) button`);
  const entryOf = async (name) => (await h.progressEntries(page)).find((e) => e.text.startsWith(idOf(name) + sep));

  await t.test('a download started by keyboard keeps the focus, and Tab goes on to the next job', async () => {
    const start = startButton(running);
    await tabTo(page, start);
    await page.keyboard.press('Enter');
    await h.eventually(async () => (await entryOf(running))?.message === '正在下载', 'the download to run');
    await h.eventually(() => start.isEnabled(), 'the button to be enabled again');
    await assertFocusKept(page, 'after starting a download');
    assert.ok(await isFocused(start), 'the focus is back on the button that was pressed');
    await page.keyboard.press('Tab');
    const next = jobs[jobs.findIndex((j) => j.name === running) + 1].name;
    assert.ok(await isFocused(startButton(next)),
              `Tab goes on to ${next}: ${JSON.stringify(await focused(page))}`);
  });

  await t.test('progress entries: named bars and cancel buttons, lines spoken once on change', async () => {
    // Watch every change to the message lines from now on.
    await page.evaluate(() => {
      const isLine = (n) => n.nodeType === 1 && n.previousElementSibling?.tagName === 'PROGRESS';
      const lineOf = (n) => {
        for (let e = n.nodeType === 1 ? n : n.parentNode; e; e = e.parentNode) if (isLine(e)) return e;
        return null;
      };
      window.__lines = {changed: [], born: []};
      new MutationObserver((records) => {
        for (const r of records) {
          const line = lineOf(r.target);
          if (line) window.__lines.changed.push(line.textContent);
          for (const added of r.addedNodes) {
            if (added.nodeType !== 1 || lineOf(r.target)) continue;
            const lines = isLine(added) ? [added] : [...added.querySelectorAll('progress + *')];
            for (const l of lines) window.__lines.born.push(l.textContent);
          }
        }
      }).observe(document.getElementById('progress'), {childList: true, subtree: true, characterData: true});
    });
    const take = () => page.evaluate(() => {
      const seen = window.__lines;
      window.__lines = {changed: [], born: []};
      return seen;
    });

    const others = {
      '时间序列预测 LSTM': 'done',
      '损坏归档示例 lammps-9': 'failed',
      '旧结果机归档 2019 批次': 'failed',
    };
    for (const [name, state] of Object.entries(others)) {
      await startButton(name).click();
      await h.eventually(async () => (await entryOf(name))?.state === state, `${name} ${state}`, 30000);
    }
    await h.eventually(async () => (await entryOf(running))?.message === '正在下载', 'the download to run');
    const seen = await take();
    // A new entry's line is in the document before its first text, which it then speaks.
    assert.ok(seen.born.length >= 3 && seen.born.every((text) => text === ''),
              `new lines came empty: ${JSON.stringify(seen.born)}`);
    const saved = (await entryOf('时间序列预测 LSTM')).message;
    assert.ok(seen.changed.includes(saved), `"${saved}" was spoken: ${JSON.stringify(seen.changed)}`);

    // Nothing changes in the lines over three polls, though the running bar moves.
    const before = (await entryOf(running)).value;
    await polls(watch, 3);
    assert.ok((await entryOf(running)).value > before, 'the download moved meanwhile');
    assert.deepEqual(await take(), {changed: [], born: []}, 'lines unchanged are not spoken again');

    for (const entry of await h.progressEntries(page)) {
      // The job as the entry shows it: its identifier's start and its machine, where known.
      const [id8, machine] = entry.text.split(sep);
      const job = machine ? id8 + sep + machine : id8;
      assert.equal(await page.getByRole('progressbar', {name: job, exact: true}).count(), 1, job);
      assert.equal(await liveAround(cdp, entry.message), 'polite', `the line "${entry.message}" is live`);
    }
    const named = page.getByRole('button', {name: `取消下载 ${runningJob()}`, exact: true});
    assert.equal(await named.count(), 1, 'the running download\'s cancel button');
    assert.equal(await named.textContent(), '取消下载');
    await checkAxe(page, 'downloading');
  });

  await t.test('a refused exit withdraws its announcement', async () => {
    const exit = await holdAction(page, tool.url, 'exit');
    await page.focus('#exit');
    await page.keyboard.press('Enter');
    await exit.seen;
    const asking = await liveAround(cdp, '下载进度');
    await exit.release();
    await h.eventually(async () => (await page.textContent('#error')) !== '', 'the refusal');
    assert.equal(asking, 'polite', 'the page speaks while the exit is asked for');
    assert.equal(await page.textContent('#error'), '还有任务正在下载，请先取消或等待完成。');
    assert.equal(await liveAround(cdp, '下载进度'), null, 'the announcement is withdrawn');
    await checkAxe(page, 'exit refused');
  });

  await t.test('the alert line covers no focused control', async () => {
    assert.notEqual(await page.textContent('#error'), '', 'a failure is shown');

    // Down to the foot of the page, then back up through every control.
    await tabTo(page, page.locator('#more'));
    const clear = async () => {
      const boxes = await page.evaluate(() => {
        const box = (e) => e.getBoundingClientRect().toJSON();
        return {alert: box(document.getElementById('error')), focus: box(document.activeElement)};
      });
      assert.ok(boxes.alert.top >= 0 && boxes.alert.bottom <= 560, `the alert line is in sight: ${JSON.stringify(boxes)}`);
      assert.ok(boxes.focus.top >= boxes.alert.bottom, `the focused control is clear of the alert line: ${JSON.stringify(boxes)}`);
    };
    await tabTo(page, page.locator('#refresh'), {back: true, visit: clear});
  });

  await t.test('a focused cancel button keeps its focus across polls; after cancel, its line has it', async () => {
    await tabTo(page, cancel(), {back: true});
    await polls(watch, 3);
    const kept = await isFocused(cancel());
    const where = await focused(page);
    await cancel().press('Enter');
    await h.eventually(async () => (await entryOf(running))?.state === 'cancelled', 'the cancellation');
    await polls(watch, 1);
    assert.ok(kept, `the cancel button kept the focus: ${JSON.stringify(where)}`);
    assert.equal((await focused(page))?.text, '已取消本地下载', 'the focus on the entry\'s line');
    await checkAxe(page, 'downloads ended');
  });

  await t.test('the last page by keyboard leaves the focus on the list\'s heading', async () => {
    await tabTo(page, page.locator('#more'));
    await page.keyboard.press('Enter');
    const note = () => page.$eval('#results', (r) => (r.querySelector('.row') ? null : r.textContent));
    await h.eventually(async () => (await note()) === '本页没有可下载的结果，请翻页。', 'the empty page');
    assert.ok(await isFocused(page.locator('#more')), 'the focus stays on 下一页');
    const noteLive = await liveAround(cdp, '本页没有可下载的结果，请翻页。');
    const empty = await axeFindings(page, 'empty page');
    await page.keyboard.press('Enter');
    await h.eventually(async () => page.isHidden('#more'), 'the last page');
    await h.eventually(() => isFocused(who), 'the focus on the list\'s heading', 5000);
    assert.equal(noteLive, 'polite', 'the empty page\'s note is spoken');
    assert.deepEqual(empty, {state: 'empty page', violations: []});
    await checkAxe(page, 'last page');
  });

  await t.test('exit is announced', async () => {
    const exit = await holdAction(page, tool.url, 'exit');
    await page.focus('#exit');
    await page.keyboard.press('Enter');
    await exit.seen;
    // The region exists before its new text arrives, so the text is spoken.
    const asking = await liveAround(cdp, '下载进度');
    await exit.release();
    await h.eventually(async () => (await page.textContent('body')) === '已退出，可以关闭此页。', 'the final text');
    assert.equal(asking, 'polite', 'the page speaks while the exit is asked for');
    assert.equal(await liveAround(cdp, '已退出，可以关闭此页。'), 'polite');
    await checkAxe(page, 'exited');
  });

  await h.assertClean(assert, browser);
});
