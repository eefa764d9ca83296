// A port of the simulator held by another program (a demo left running, say) fails the test at
// once and names the port and its holder, instead of waiting for it.

import assert from 'node:assert/strict';
import net from 'node:net';
import {after, test} from 'node:test';

import * as h from '../lib/harness.mjs';

after(h.cleanUp);

test('a taken port fails at once, naming the port and the process that holds it', async () => {
  const endpoints = h.simulatorEndpoints();
  const held = endpoints.find((e) => e.what.startsWith('node03'));
  const blocker = net.createServer();
  await new Promise((resolve, reject) => {
    blocker.once('error', reject);
    blocker.listen({host: held.host, port: held.port}, resolve);
  });
  try {
    const from = Date.now();
    await assert.rejects(h.startSimulator('ports-taken'), (e) => {
      assert.equal(e.message, `the simulator cannot start: ${held.host}:${held.port} (node03's file service) ` +
                              `is in use by process ${process.pid} (${process.argv.join(' ')})`);
      return true;
    });
    assert.ok(Date.now() - from < 5000, `failed after ${Date.now() - from} ms`);
  } finally {
    await new Promise((resolve) => blocker.close(resolve));
  }
  // Once the port is free again, the simulator starts on all of them.
  const sim = await h.startSimulator('ports-free');
  assert.ok(sim.process.alive());
});
