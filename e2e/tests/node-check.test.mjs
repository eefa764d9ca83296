// The Node check ahead of the browser tests: Debian 12's own nodejs must pass it, so that a newer
// playwright-core pinned by mistake fails here, by name, and not on a fresh Debian machine.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {nodeProblem} from '../lib/node-check.mjs';

test('Debian 12\'s Node 18 is new enough for the pinned playwright-core', () => {
  for (const version of ['v18.19.0', 'v18.20.4', 'v20.20.2']) assert.equal(nodeProblem(version), '', version);
});

test('an older Node is refused with its version, the package\'s need and what to do', () => {
  const problem = nodeProblem('v16.20.2');
  assert.match(problem, /^Node v16\.20\.2 \(.*\) is too old for the browser tests: playwright-core 1\.61\.1 needs Node >=18\./);
  assert.match(problem, /Debian 12's nodejs package/);
});
