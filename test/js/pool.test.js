'use strict';

// The pool of engine processes: jobs, leases, and the faults it must
// survive with nothing lost: an engine that dies mid-command, a command past
// its timeout (answering its break or not), a full queue, closing with and
// without force, and the owner killed. Order comes from the stand-in
// engine's gate directives; every wait has a deadline.
const { describe, test } = require('node:test');
const assert = require('node:assert');
const { spawn } = require('child_process');
const path = require('path');
const tarnwell = require('../..');
const { enginePath, referenceEnginePath, Gates, ROOT } = require('./helpers');
const { within, waitUntil, processEnded } = require('./server-helpers');

const DEADLINE_MS = 60000;
const scripted = enginePath();

async function withPool(options, body) {
  const pool = tarnwell.createPool(options);
  try {
    await within(DEADLINE_MS, pool.ready(), 'pool start');
    return await body(pool);
  } finally {
    await within(DEADLINE_MS, pool.close({ force: true }), 'pool close');
  }
}

async function withGates(body) {
  const gates = new Gates();
  try {
    return await body(gates);
  } finally {
    gates.remove();
  }
}

const touched = (gates, name) => within(DEADLINE_MS, gates.touched(name), `touch of ${name}`);

describe('createPool', () => {
  test('runs jobs on its engines after their setup, and leases keep one engine', async () => {
    await withPool({ size: 2, library: referenceEnginePath, setup: 'use households' }, async (pool) => {
      const results = await within(DEADLINE_MS, Promise.all(
        Array.from({ length: 6 }, (_, i) => pool.run(`display ${i} * 10\ncount`))), 'jobs');
      results.forEach((result, i) => {
        assert.strictEqual(result.returnCode, 0);
        assert.match(result.output, new RegExp(`^${i * 10}\\n`));
        assert.strictEqual(result.message, '');
      });
      const failed = await pool.run('summarize nosuchvar');
      assert.strictEqual(failed.returnCode, 111);
      assert.match(failed.message, /nosuchvar/);

      const pids = [...pool.pids].sort();
      const lease = await pool.acquire();
      assert.ok(pool.pids.includes(lease.pid));
      await lease.run('global left behind');
      await lease.putData({ x: [1, 2, 3], y: [1, 3, 2] }, { replace: true });
      await lease.run('regress y x');
      assert.strictEqual((await lease.getResults('e')).scalars.N, 3);
      assert.deepStrictEqual((await lease.getVarMetadata()).map((v) => v.name), ['x', 'y']);
      assert.strictEqual((await lease.getDataRows({ vars: 'y', first: 3 })).rows[0].values[0], '2');
      const chunks = [];
      for await (const chunk of lease.stream('display "streamed"')) chunks.push(chunk);
      assert.match(chunks.join(''), /streamed/);
      await lease.release({ reset: true });
      await assert.rejects(lease.run('display 1'), { code: 'TARNWELL_NOT_INITIALIZED' });
      await assert.rejects(lease.getSummary(), { code: 'TARNWELL_NOT_INITIALIZED' });

      // After the reset both engines (the same processes) hold the setup's
      // dataset again, and nothing of the lease's.
      const leases = await Promise.all([pool.acquire(), pool.acquire()]);
      for (const held of leases) {
        const info = await held.getDatasetInfo();
        assert.ok(info.variables > 2, 'the households dataset is back');
        assert.strictEqual((await held.run('display "[$left]"')).output, '[]\n');
        assert.strictEqual((await held.getResults('e')).scalars.N, undefined);
        await held.release();
      }
      assert.deepStrictEqual([...pool.pids].sort(), pids, 'a reset keeps the engine');
    });
  });

  test('an engine that dies mid-command fails that job alone, and is replaced', async () => {
    await withPool({ size: 2, library: scripted }, async (pool) => {
      const before = pool.pids;
      const crash = pool.run('print going\nraise TERM');
      const others = Array.from({ length: 8 }, (_, i) => pool.run(`print job ${i}`));
      await assert.rejects(within(DEADLINE_MS, crash, 'crash'), (error) => {
        assert.strictEqual(error.code, 'TARNWELL_ENGINE_EXITED');
        assert.strictEqual(error.signal, 'SIGTERM');
        assert.match(error.message, /ended by SIGTERM/);
        return true;
      });
      const done = await within(DEADLINE_MS, Promise.all(others), 'other jobs');
      done.forEach((result, i) => assert.strictEqual(result.output, `job ${i}\n`));
      await waitUntil(() => pool.pids.length === 2 && pool.pids.some((pid) => !before.includes(pid)),
        DEADLINE_MS, 'replacement engine');
      assert.ok(before.some((pid) => processEnded(pid)));
      assert.strictEqual((await pool.run('print after')).output, 'after\n');
    });
  });

  test('a job past its timeout is broken; an engine that ignores the break is killed and replaced', async () => {
    await withGates(async (gates) => {
      await withPool({ size: 1, library: scripted }, async (pool) => {
        const [first] = pool.pids;
        await assert.rejects(pool.run('sleep 600000', { timeout: 100 }), { code: 'TARNWELL_TIMEOUT' });
        assert.strictEqual((await pool.run('print answered')).output, 'answered\n');
        assert.deepStrictEqual(pool.pids, [first], 'an engine that answers its break is kept');
      });
      // A stall never answers, so any bound ends it.
      await withPool({ size: 1, library: scripted, breakGrace: 200 }, async (pool) => {
        const [first] = pool.pids;
        const stalled = pool.run(`touch ${gates.path('started')}\nstall ${gates.path('never')}`, { timeout: 3000 });
        await assert.rejects(within(DEADLINE_MS, stalled, 'timeout'), { code: 'TARNWELL_TIMEOUT' });
        await touched(gates, 'started');
        assert.strictEqual((await within(DEADLINE_MS, pool.run('print replaced'), 'next job')).output, 'replaced\n');
        await waitUntil(() => processEnded(first), DEADLINE_MS, 'the stalled engine to end');
        assert.notDeepStrictEqual(pool.pids, [first]);
      });
    });
  });

  test('an aborted job is removed while it waits and broken while it runs', async () => {
    await withGates(async (gates) => {
      await withPool({ size: 1, library: scripted }, async (pool) => {
        const running = new AbortController();
        const waiting = new AbortController();
        const first = pool.run(`touch ${gates.path('started')}\nsleep 600000`, { signal: running.signal });
        await touched(gates, 'started');
        const second = pool.run(`touch ${gates.path('second')}`, { signal: waiting.signal });
        waiting.abort();
        await assert.rejects(second, { name: 'AbortError' });
        running.abort();
        await assert.rejects(first, { name: 'AbortError' });
        assert.strictEqual((await within(DEADLINE_MS, pool.run('print next'), 'next job')).output, 'next\n');
        assert.strictEqual(require('fs').existsSync(gates.path('second')), false);
      });
    });
  });

  test('jobs beyond maxQueue are rejected at once with TARNWELL_QUEUE_FULL', async () => {
    await withGates(async (gates) => {
      await withPool({ size: 1, library: scripted, maxQueue: 2 }, async (pool) => {
        const busy = pool.run(`touch ${gates.path('started')}\nawait ${gates.path('go')}\nprint 0`);
        await touched(gates, 'started');
        const queued = [pool.run('print 1'), pool.run('print 2')];
        await assert.rejects(pool.run('print 3'), (error) => {
          assert.strictEqual(error.code, 'TARNWELL_QUEUE_FULL');
          assert.match(error.message, /2 jobs waiting/);
          return true;
        });
        await assert.rejects(pool.acquire(), { code: 'TARNWELL_QUEUE_FULL' });
        gates.open('go');
        const outputs = (await within(DEADLINE_MS, Promise.all([busy, ...queued]), 'jobs')).map((r) => r.output);
        assert.deepStrictEqual(outputs, ['0\n', '1\n', '2\n']);
      });
    });
  });

  test('close() finishes the queued jobs, on a replacement if an engine dies; close({ force }) fails them and ends a stalled engine', async () => {
    await withGates(async (gates) => {
      const pool = tarnwell.createPool({ size: 1, library: scripted });
      await within(DEADLINE_MS, pool.ready(), 'pool start');
      const [pid] = pool.pids;
      // The engine dies while the close drains: the job behind it still runs,
      // on a replacement.
      const jobs = [
        pool.run(`touch ${gates.path('a')}\nawait ${gates.path('go')}\nprint a`),
        pool.run('raise TERM'),
        pool.run('print c'),
      ];
      await touched(gates, 'a');
      const closed = pool.close();
      await assert.rejects(pool.run('print d'), { code: 'TARNWELL_NOT_INITIALIZED' });
      gates.open('go');
      const drained = await within(DEADLINE_MS, Promise.all(jobs.map((job) => job.then((r) => r.output, (e) => e.code))),
        'drained jobs');
      assert.deepStrictEqual(drained, ['a\n', 'TARNWELL_ENGINE_EXITED', 'c\n']);
      const replacement = pool.pids;
      await within(DEADLINE_MS, closed, 'close');
      for (const ended of [pid, ...replacement]) assert.ok(processEnded(ended));

      const forced = tarnwell.createPool({ size: 1, library: scripted, closeGrace: 200 });
      await within(DEADLINE_MS, forced.ready(), 'pool start');
      const [stalledPid] = forced.pids;
      const stalled = forced.run(`touch ${gates.path('b')}\nstall ${gates.path('never')}`);
      const waiting = forced.run('print never');
      const lease = forced.acquire();
      const outcomes = [stalled, waiting, lease].map((job) => job.then(() => null, (error) => error));
      await touched(gates, 'b');
      await within(DEADLINE_MS, forced.close({ force: true }), 'forced close');
      for (const error of await Promise.all(outcomes)) {
        assert.strictEqual(error && error.code, 'TARNWELL_NOT_INITIALIZED');
        assert.match(error.message, /closed with force/);
      }
      assert.ok(processEnded(stalledPid));
    });
  });

  test('an engine that cannot start fails the jobs that draw it', async () => {
    const pool = tarnwell.createPool({ size: 1, library: scripted, setup: ['print ok', 'fail 601 file nodata.dta not found'] });
    try {
      await assert.rejects(within(DEADLINE_MS, pool.ready(), 'start'), (error) => {
        assert.strictEqual(error.code, 'TARNWELL_START_FAILED');
        assert.match(error.message, /file nodata\.dta not found/);
        return true;
      });
      await assert.rejects(within(DEADLINE_MS, pool.run('print x'), 'job'), { code: 'TARNWELL_START_FAILED' });
    } finally {
      await within(DEADLINE_MS, pool.close({ force: true }), 'close');
    }
    await withGates(async (gates) => {
      const hung = tarnwell.createPool({ size: 1, library: scripted, startTimeout: 200,
        env: { ...process.env, TARNWELL_SCRIPTED_MAIN_AWAIT: gates.path('never') } });
      try {
        await assert.rejects(within(DEADLINE_MS, hung.ready(), 'start'), { code: 'TARNWELL_START_FAILED', message: /within 200 ms/ });
      } finally {
        await within(DEADLINE_MS, hung.close({ force: true }), 'close');
      }
    });
    assert.throws(() => tarnwell.createPool({ size: 0 }), { code: 'TARNWELL_INVALID_ARGUMENT' });
    for (const options of [{ setup: [1] }, { timeout: 0 }, { breakGrace: -1 }, { startTimeout: '5' }]) {
      assert.throws(() => tarnwell.createPool(options), { code: 'TARNWELL_INVALID_ARGUMENT' }, JSON.stringify(options));
    }
  });
});

// The owner process, seen from outside: after either close it exits by
// itself with no engine left, and killed with SIGKILL its engines end too.
const OWNER = path.join(__dirname, 'fixtures-pool', 'owner.js');

function startOwner(mode, gates) {
  const child = spawn(process.execPath, [OWNER, mode, scripted, gates.dir], { cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (data) => (stdout += data));
  child.stderr.setEncoding('utf8').on('data', (data) => (stderr += data));
  const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  // The engine pids, once the owner has printed them.
  const pids = async () => {
    await waitUntil(() => stdout.includes('\n') || child.exitCode !== null, DEADLINE_MS, `the owner's pids (${stderr})`);
    return JSON.parse(stdout.split('\n')[0]);
  };
  return { child, exited, pids, output: () => ({ stdout, stderr }) };
}

describe('the process that owns a pool', () => {
  for (const mode of ['close', 'force']) {
    test(`exits by itself after close${mode === 'force' ? '({ force: true })' : '()'}, no engine left`, async () => {
      await withGates(async (gates) => {
        const owner = startOwner(mode, gates);
        const pids = await owner.pids();
        assert.strictEqual(pids.length, 2);
        const { code, signal } = await within(DEADLINE_MS, owner.exited, 'owner exit');
        assert.deepStrictEqual({ code, signal }, { code: 0, signal: null }, owner.output().stderr);
        assert.strictEqual(owner.output().stderr, '');
        for (const pid of pids) assert.ok(processEnded(pid), `engine ${pid} still runs`);
      });
    });
  }

  test('killed with SIGKILL mid-command, takes every engine with it', async () => {
    await withGates(async (gates) => {
      const owner = startOwner('stall', gates);
      const pids = await owner.pids();
      await touched(gates, 'stalled-0');
      await touched(gates, 'stalled-1');
      owner.child.kill('SIGKILL');
      await within(DEADLINE_MS, owner.exited, 'owner exit');
      await waitUntil(() => pids.every(processEnded), 10000, 'every engine to end');
    });
  });
});
