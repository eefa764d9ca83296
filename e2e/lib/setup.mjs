// The browser tests' set-up: checks that this Node is new enough, then installs the pinned
// dependencies into the build folder's copy of package.json.
//
//   node setup.mjs <npm> <dependency folder>

import {spawnSync} from 'node:child_process';

import {nodeProblem} from './node-check.mjs';

const [npm, folder] = process.argv.slice(2);
const problem = nodeProblem();
if (problem) {
  console.error(problem);
  process.exit(1);
}
const run = spawnSync(npm, ['ci', '--no-audit', '--no-fund', '--prefer-offline', '--loglevel=error'],
                      {cwd: folder, stdio: 'inherit'});
if (run.error) {
  console.error(`could not run ${npm}: ${run.error.message}`);
  process.exit(1);
}
process.exit(run.status ?? 1);
