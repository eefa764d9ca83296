// The browser is opened at a page file that only the user can read, never at the URL with its
// secret: through it the browser reaches the tool's page, and the file goes once the page has
// loaded.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {after, test} from 'node:test';
import {fileURLToPath} from 'node:url';

import * as h from '../lib/harness.mjs';

after(h.cleanUp);

test('the browser opened at the page file reaches the page, and the file goes', {skip: h.toolKind !== 'linux'},
     async () => {
       const tool = await h.startToolOpening('opener', h.tempDir('campus-e2e-opener-'));
       assert.match(tool.opened, /^file:\/\/\/.+\/\.campus-open-\d+\.html$/);
       assert.doesNotMatch(tool.opened, /[0-9a-f]{64}/, 'the opener\'s argument holds no secret');
       const file = fileURLToPath(tool.opened);
       assert.equal(path.dirname(file), tool.home);
       assert.equal(fs.statSync(file).mode & 0o777, 0o600);

       const browser = await h.openBrowser();
       await browser.page.goto(tool.opened, {waitUntil: 'commit'});
       await browser.page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{64}\/$/, {timeout: 10000});
       await browser.page.waitForSelector('#login', {state: 'visible'});
       assert.equal(await browser.page.title(), '校园网下载 · Tessivo');
       await h.eventually(() => !fs.existsSync(file), 'the page file to go', 5000);
       assert.ok(tool.process.alive(), 'the tool runs on');
       await h.assertClean(assert, browser);
     });
