// Runs one browser test file for ctest: says plainly when this Node is too old, reports the exe
// runs as skipped (77) where the exe was not built, then runs the file with node's test runner
// and passes on its status.
//
//   node run-test.mjs <test file>

import {spawnSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {nodeProblem} from './node-check.mjs';

const problem = nodeProblem();
if (problem) {
  console.error(problem);
  process.exit(1);
}
if (process.env.CAMPUS_TOOL_KIND === 'exe') {
  const exe = process.env.CAMPUS_BINARY || '';
  if (!process.env.CAMPUS_WINE) {
    console.log('SKIPPED: wine is not installed (scripts/windows-deps installs it)');
    process.exit(77);
  }
  if (!fs.existsSync(exe) || !fs.existsSync(path.join(path.dirname(exe), 'ready'))) {
    console.log(`SKIPPED: no ${exe}; the test wine_exe builds it`);
    process.exit(77);
  }
}
const run = spawnSync(process.execPath, ['--test', '--test-reporter=spec', process.argv[2]], {stdio: 'inherit'});
process.exit(run.status ?? 1);
