// The Node release that the pinned playwright-core declares it needs, checked before anything
// loads it: an older Node would otherwise fail deep inside the first test.

import fs from 'node:fs';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const lockFile = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'package-lock.json');

const parts = (version) => version.replace(/^v/, '').split('.').map((n) => Number.parseInt(n, 10) || 0);

function atLeast(have, need) {
  for (let i = 0; i < 3; ++i) {
    if ((have[i] ?? 0) !== (need[i] ?? 0)) return (have[i] ?? 0) > (need[i] ?? 0);
  }
  return true;
}

// Empty when this Node will do, else one line saying what is wrong and what to do.
export function nodeProblem(version = process.version) {
  const lock = JSON.parse(fs.readFileSync(lockFile, 'utf8'));
  const pinned = lock.packages['node_modules/playwright-core'];
  const engines = pinned?.engines?.node ?? '';
  const floor = engines.match(/^>=\s*(\d+(?:\.\d+){0,2})$/);
  if (!floor) return '';
  if (atLeast(parts(version), parts(floor[1]))) return '';
  return `Node ${version} (${process.execPath}) is too old for the browser tests: playwright-core ` +
         `${pinned.version} needs Node ${engines}. Debian 12's nodejs package (18.x) is enough; ` +
         'put it (or a newer Node) first on PATH, and configure the build folder again.';
}
