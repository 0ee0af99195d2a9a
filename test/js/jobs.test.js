'use strict';

// Jobs on a BullMQ queue, against a real Redis started for the suite on a
// loopback port with persistence off: results with what `want` asked for,
// failures with the engine's message and return code, and two worker
// processes of which one is killed with SIGKILL mid-run while nothing is
// lost. Skipped, saying so, only where redis-server is not installed.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const tarnwell = require('../..');
const { ROOT, Gates, enginePath, referenceEnginePath } = require('./helpers');
const { within, waitUntil, processEnded, childrenOf, hasRedis, startRedis, REDIS_SERVER } = require('./server-helpers');

const DEADLINE_MS = 60000;
const CLI = path.join(ROOT, 'bin', 'tarnwell.js');
const JOBS = 200;

describe('tarnwell worker, without a server', () => {
  const CASES = [
    [['--queue', 'q'], /--redis URL is required/],
    [['--redis', 'redis://127.0.0.1:1'], /--queue NAME is required/],
    [['--redis', 'redis://user:secret@127.0.0.1:1', '--queue', 'q'], /TARNWELL_REDIS_PASSWORD, not in the URL/],
    [['--redis', 'http://127.0.0.1:1', '--queue', 'q'], /redis:\/\/ or rediss:\/\//],
    [['--redis', 'redis://127.0.0.1:1', '--queue', 'q', '--size', '0'], /positive whole number/],
  ];
  for (const [args, message] of CASES) {
    test(`refuses ${args.join(' ')}`, () => {
      const result = spawnSync(process.execPath, [CLI, 'worker', ...args], { encoding: 'utf8', timeout: DEADLINE_MS });
      assert.strictEqual(result.status, 2);
      assert.match(result.stderr, message);
      assert.doesNotMatch(result.stderr, /secret/);
    });
  }

  test('names the missing packages when bullmq cannot be loaded', () => {
    const hide = "const M=require('module');const r=M._resolveFilename;" +
      "M._resolveFilename=function(n,...a){if(n==='bullmq'){const e=new Error('gone');e.code='MODULE_NOT_FOUND';throw e;}return r.call(this,n,...a);};";
    const script = `${hide}require(${JSON.stringify(ROOT)}).submit('q',{code:'display 1'}).catch((e)=>{console.log(e.code+' '+e.message);});`;
    const result = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: DEADLINE_MS });
    assert.match(result.stdout, /^TARNWELL_DEPENDENCY_MISSING submit needs the optional packages bullmq and ioredis/);
  });
});

describe('jobs on a BullMQ queue', { skip: hasRedis() ? false : `${REDIS_SERVER} is not installed (apt-get install redis-server); the job-queue tests need a real Redis` }, () => {
  let redis;
  before(async () => {
    redis = await startRedis();
  });
  after(async () => {
    if (redis) await redis.stop();
  });

  test('a job comes back with its id, log, results and columns; a failing one with the engine\'s message', async () => {
    const worker = await within(DEADLINE_MS, tarnwell.createWorker({
      connection: redis.url, queue: 'analyses', pool: { size: 1, library: referenceEnginePath },
    }), 'worker start');
    try {
      const result = await within(DEADLINE_MS, tarnwell.submit('analyses', {
        code: 'regress y x\nsummarize x',
        data: { x: [1, 2, 3, 4], y: [3, 5, 7, 10] },
        want: { r: true, e: true, data: ['y'] },
      }, { connection: redis.url }), 'job result');
      assert.strictEqual(typeof result.jobId, 'string');
      assert.strictEqual(result.returnCode, 0);
      assert.match(result.log, /Source/);
      assert.strictEqual(result.e.scalars.N, 4);
      assert.strictEqual(result.r.scalars.mean, 2.5);
      assert.deepStrictEqual(result.data.map((column) => [column.name, column.values]), [['y', [3, 5, 7, 10]]]);

      // The reset after each job leaves nothing behind for the next one.
      const after = await tarnwell.submit('analyses', { code: 'count', want: { data: true } }, { connection: redis.url });
      assert.match(after.log, /^\s*0\n/);

      const failure = await within(DEADLINE_MS, tarnwell.submit('analyses', { code: 'summarize nosuchvar' },
        { connection: redis.url }).then(() => null, (error) => error), 'failed job');
      assert.ok(failure, 'the job failed');
      assert.strictEqual(failure.code, 'TARNWELL_ENGINE_ERROR');
      assert.strictEqual(failure.returnCode, 111);
      assert.match(failure.message, /nosuchvar/);
      const { Queue } = require('bullmq');
      const queue = new Queue('analyses', { connection: { host: '127.0.0.1', port: redis.port } });
      try {
        const job = await queue.getJob(failure.jobId);
        assert.strictEqual(job.attemptsMade, 1, 'a failing command is not tried again');
        assert.match(job.failedReason, /nosuchvar[\s\S]*\nr\(111\);$/);
        assert.strictEqual(job.opts.attempts, 3);
      } finally {
        await queue.close();
      }
    } finally {
      await within(DEADLINE_MS, worker.close(), 'worker close');
    }
  });

  test('two workers, one killed with SIGKILL mid-run: every job completes and its engines end', async (t) => {
    const gates = new Gates();
    const { Queue, QueueEvents } = require('bullmq');
    const connection = { host: '127.0.0.1', port: redis.port };
    const queue = new Queue('shared', { connection });
    const events = new QueueEvents('shared', { connection });
    const workers = [];
    try {
      const completions = new Map();
      events.on('completed', ({ jobId }) => completions.set(jobId, (completions.get(jobId) || 0) + 1));
      await events.waitUntilReady();
      for (const name of ['a', 'b']) {
        const child = spawn(process.execPath, [CLI, 'worker', '--redis', redis.url, '--queue', 'shared', '--size', '2',
          '--library', enginePath(), '--no-reset'], {
          stdio: ['ignore', 'pipe', 'pipe'],
          env: { ...process.env, TARNWELL_SCRIPTED_LOG: gates.path(`log-${name}`) },
        });
        let stderr = '';
        child.stderr.on('data', (data) => (stderr += data));
        const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
        workers.push({ name, child, exited, stderr: () => stderr });
      }
      const ids = [];
      for (let i = 0; i < JOBS; i++) {
        const job = await tarnwell.submit(queue, {
          code: `touch ${gates.path(`started-${i}`)}\nawait ${gates.path('go')}\nprint job ${i}`,
        }, { wait: false });
        ids.push(job.id);
      }
      const [killed, survivor] = workers;
      const logged = (name) => fs.existsSync(gates.path(`log-${name}`)) && fs.readFileSync(gates.path(`log-${name}`), 'utf8');
      // Both workers hold jobs at the gate.
      await waitUntil(() => logged('a') && logged('b'), DEADLINE_MS, 'both workers to take jobs');
      const engines = childrenOf(killed.child.pid);
      assert.strictEqual(engines.length, 2, 'the worker runs two engines');
      killed.child.kill('SIGKILL');
      await within(DEADLINE_MS, killed.exited, 'the killed worker to end');
      gates.open('go');

      await waitUntil(async () => (await queue.getJobCounts('completed')).completed === JOBS, 120000,
        `all ${JOBS} jobs to complete (${survivor.stderr()})`);
      const missing = [];
      for (const [i, id] of ids.entries()) {
        const job = await queue.getJob(id);
        if (!job || !job.returnvalue) missing.push(id);
        else {
          assert.strictEqual(job.returnvalue.jobId, id);
          assert.strictEqual(job.returnvalue.log, `job ${i}\n`);
        }
      }
      assert.deepStrictEqual(missing, [], 'no job is missing');
      const twice = [...completions].filter(([, count]) => count > 1).map(([id]) => id);
      t.diagnostic(`jobs completed more than once (at-least-once delivery): ${twice.length ? twice.join(', ') : 'none'}`);
      await waitUntil(() => engines.every(processEnded), 10000, 'the killed worker\'s engines to end');
    } finally {
      for (const worker of workers) {
        if (worker.child.exitCode === null && worker.child.signalCode === null) worker.child.kill('SIGTERM');
        await within(DEADLINE_MS, worker.exited, `worker ${worker.name} to end`);
      }
      await events.close();
      await queue.close();
      gates.remove();
    }
  });
});
