// How the page ends: exit from the page ends the tool and the polling; a tool that has gone
// away is reported at the next poll, after which the page polls no more.

import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';

import * as h from '../lib/harness.mjs';

before(() => h.startSimulator('lifecycle'));
after(h.cleanUp);

const pollPauseMs = 1200;
const statusPosts = (watch) => watch.posts.filter((p) => JSON.parse(p.body).Action === 'status');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function signedInPage(name) {
  const tool = await h.startTool(name, h.tempDir(`campus-e2e-${name}-`));
  const browser = await h.openBrowser();
  await browser.page.goto(tool.url);
  await h.signIn(browser.page, 'demo', 'demo-pass');
  await browser.page.waitForSelector('#results > .row');
  // Polling runs: at least two status requests after sign-in.
  const signedAt = Date.now();
  await h.eventually(() => statusPosts(browser.watch).filter((p) => p.at > signedAt).length >= 2,
                     'the page to poll', 5000);
  return {tool, browser};
}

test('the page polls its status every 1200 ms while signed in', async () => {
  const {browser} = await signedInPage('polling');
  const from = statusPosts(browser.watch).length;
  await sleep(4 * pollPauseMs + 600);
  const times = statusPosts(browser.watch).slice(from).map((p) => p.at);
  assert.ok(times.length >= 3 && times.length <= 5, `${times.length} polls in ${4 * pollPauseMs + 600} ms`);
  for (let i = 1; i < times.length; ++i)
    assert.ok(times[i] - times[i - 1] >= pollPauseMs - 50, `a pause of ${times[i] - times[i - 1]} ms`);
  const bodies = new Set(statusPosts(browser.watch).map((p) => p.body));
  assert.deepEqual([...bodies], ['{"Action":"status"}']);
  await h.assertClean(assert, browser);
});

test('exit shows the final text, ends the tool and stops the polling', async () => {
  const {tool, browser} = await signedInPage('exit');
  const {page, watch} = browser;
  await page.click('#exit');
  await h.eventually(async () => (await page.textContent('body')) === '已退出，可以关闭此页。',
                     'the final text');
  assert.equal(await page.$$eval('body *', (all) => all.length), 0, 'nothing but the text is left');
  const end = await tool.process.exited;
  assert.deepEqual(end, {code: 0, signal: null}, 'the tool ends with status 0');
  const posts = watch.posts.length;
  await sleep(3 * pollPauseMs);
  assert.equal(watch.posts.length, posts, 'no request after exit');
  await h.assertClean(assert, browser);
});

test('after the tool has ended, the next poll says so and polling stops', async () => {
  const {tool, browser} = await signedInPage('ended');
  const {page, watch} = browser;
  await tool.process.stop();
  await h.eventually(async () => (await page.textContent('#error')) !== '', 'the failed poll', 5000);
  assert.equal(await page.textContent('#error'), '工具已退出或连接中断，请重新打开。');
  assert.ok(await page.isVisible('main'), 'the last lists stay on screen');
  const posts = watch.posts.length;
  await sleep(3 * pollPauseMs);
  assert.equal(watch.posts.length, posts, 'no poll after the failed one');
  // The browser itself logs the refused connection of that one poll; nothing else may appear.
  const refused = /^console: Failed to load resource: net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|EMPTY_RESPONSE|CONNECTION_CLOSED)$/;
  assert.ok(watch.errors.filter((e) => refused.test(e)).length <= 1);
  await h.assertClean(assert, browser, [refused]);
});
