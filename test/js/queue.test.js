'use strict';

// The command queue seen from JavaScript: commands run in the order the
// calls reached the module, from any environment and through any function;
// a request handle cancels by the request's state; many requests in flight
// cost no threads.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { Worker } = require('worker_threads');
const { ROOT, enginePath, Gates, executeAndCollect } = require('./helpers');

const tarnwell = require('../..');
const ENGINE = enginePath();
const CANCELLED = 'Command cancelled before it ran.';

let gates;
before(() => {
  gates = new Gates();
  process.env.TARNWELL_SCRIPTED_LOG = gates.path('log');
  // The queries' commands answer from the canned layouts: a query whose
  // command fails raises.
  process.env.TARNWELL_SCRIPTED_FIXTURES = path.join(ROOT, 'test', 'fixtures', 'queries');
  tarnwell.initSession(ENGINE);
});
after(() => {
  tarnwell.shutdown();
  delete process.env.TARNWELL_SCRIPTED_LOG;
  delete process.env.TARNWELL_SCRIPTED_FIXTURES;
  gates.remove();
});

function loggedCommands() {
  if (!fs.existsSync(gates.path('log'))) return [];
  return fs.readFileSync(gates.path('log'), 'utf8').trim().split('\n').map((line) => JSON.parse(line).code);
}

// A worker that makes one call per message and answers once the call has
// returned (for execute: once the command is queued), then its completion.
const WORKER_SOURCE = `
  const { parentPort } = require('worker_threads');
  const t = require(${JSON.stringify(ROOT)});
  parentPort.on('message', ({ op, code }) => {
    if (op === 'execute') {
      t.execute(code, false, (e) => { if (e.type === 'done') parentPort.postMessage({ done: e }); });
      parentPort.postMessage({ returned: true });
    } else if (op === 'executeSync') {
      const result = t.executeSync(code);
      parentPort.postMessage({ returned: true });
      parentPort.postMessage({ done: result });
    } else if (op === 'run') {
      const pending = t.run(code);
      parentPort.postMessage({ returned: true });
      pending.then((result) => parentPort.postMessage({ done: result }));
    }
  });`;

// Makes one call on the main thread or in the worker; resolves with a
// promise of its completion once the call has returned.
async function call(worker, where, op, code) {
  if (where === 'main') {
    if (op === 'execute') return executeAndCollect(tarnwell, code);
    if (op === 'executeSync') return Promise.resolve(tarnwell.executeSync(code));
    if (op === 'run') return tarnwell.run(code);
    if (op === 'query') {
      tarnwell.getDatasetInfo();
      return Promise.resolve();
    }
  }
  const messages = [];
  let wake = null;
  const listener = (message) => {
    messages.push(message);
    if (wake) wake();
  };
  worker.on('message', listener);
  worker.postMessage({ op, code });
  const next = async () => {
    while (messages.length === 0) await new Promise((resolve) => (wake = resolve));
    return messages.shift();
  };
  await next();  // returned
  return next().finally(() => worker.off('message', listener));
}

// [where, call] per step; each step's command prints its index. The
// dataset query issues "describe, short", which the stand-in engine does
// not know: it is logged all the same.
const ORDERINGS = [
  ['execute then executeSync on one thread', [['main', 'execute'], ['main', 'executeSync']]],
  ['dependent executes and a query between them', [
    ['main', 'execute'], ['main', 'execute'], ['main', 'query'], ['main', 'execute'], ['main', 'executeSync']]],
  ['run, execute and executeSync interleaved', [
    ['main', 'run'], ['main', 'executeSync'], ['main', 'execute'], ['main', 'run']]],
  ['a worker between two main-thread calls', [
    ['main', 'execute'], ['worker', 'execute'], ['worker', 'executeSync'], ['main', 'executeSync']]],
  ['main thread and worker alternating', [
    ['worker', 'run'], ['main', 'execute'], ['worker', 'execute'], ['main', 'run'], ['worker', 'executeSync']]],
];

test('commands run in the order the calls reached the module', async () => {
  const worker = new Worker(WORKER_SOURCE, { eval: true });
  try {
    for (const [name, steps] of ORDERINGS) {
      fs.rmSync(gates.path('log'), { force: true });
      const completions = [];
      const expected = [];
      for (const [index, [where, op]] of steps.entries()) {
        const code = op === 'query' ? 'describe, short' : `print ${name} ${index}`;
        expected.push(code);
        completions.push(await call(worker, where, op, code));
      }
      await Promise.all(completions);
      assert.deepStrictEqual(loggedCommands(), expected, name);
    }
  } finally {
    await worker.terminate();
  }
});

// Starts `code` and gives its handle and a promise of its completion event.
function start(code) {
  let handle;
  const done = new Promise((resolve) => {
    handle = tarnwell.execute(code, (event) => event.type === 'done' && resolve(event));
  });
  return { handle, done };
}

test('cancel() acts by the request\'s state and never on another command', async () => {
  const finished = start('print done');
  await finished.done;
  const running = start(`print started\ntouch ${gates.path('running')}\nawait ${gates.path('never')}`);
  await gates.touched('running');
  const queued = start(`touch ${gates.path('ran')}`);
  const behind = start('print behind');
  // Finished: untouched, so the running command goes on.
  assert.strictEqual(finished.handle.cancel(), false);
  // Queued: removed, completed with -1 and the cancel text, never run.
  assert.strictEqual(queued.handle.cancel(), true);
  assert.deepStrictEqual(await queued.done, { type: 'done', returnCode: -1, output: '', error: CANCELLED, message: '' });
  assert.strictEqual(queued.handle.cancel(), false);
  // Running: broken; the command behind it then runs whole.
  assert.strictEqual(running.handle.cancel(), true);
  assert.deepStrictEqual(await running.done, {
    type: 'done', returnCode: 1, output: 'started\n--Break--\nr(1);\n',
    error: 'StataSO_Execute failed with return code: 1',
    message: '--Break--',
  });
  assert.deepStrictEqual(await behind.done, { type: 'done', returnCode: 0, output: 'behind\n', error: '', message: '' });
  assert.strictEqual(running.handle.cancel(), false);
  assert.strictEqual(fs.existsSync(gates.path('ran')), false);
  // A handle without a callback cancels too.
  const silent = tarnwell.execute(`touch ${gates.path('silent')}\nawait ${gates.path('never')}`);
  await gates.touched('silent');
  assert.strictEqual(silent.cancel(), true);
  assert.strictEqual(tarnwell.executeSync('print next').output, 'next\n');
});

test('ten thousand requests in flight add no thread, and each gets its own result', async () => {
  await fs.promises.stat(__filename);  // Node's thread pool, started before the count
  await start('print warm').done;      // the output streamer
  const threads = () => fs.readdirSync('/proc/self/task').length;
  const before = threads();
  const held = start(`touch ${gates.path('held')}\nawait ${gates.path('go')}`);
  await gates.touched('held');
  const requests = [];
  for (let i = 0; i < 10000; i++) requests.push(start(`print ${i}\nrc ${i % 5}`).done);
  const during = threads();
  gates.open('go');
  await held.done;
  const results = await Promise.all(requests);
  assert.ok(during <= before, `threads: ${before} before, ${during} with 10,000 in flight`);
  results.forEach((done, i) => {
    if (done.returnCode !== i % 5 || done.output !== `${i}\n`) assert.fail(`request ${i}: ${JSON.stringify(done)}`);
  });
});

test('a restart right after shutdown runs nothing of the old session', async () => {
  fs.rmSync(gates.path('log'), { force: true });
  const running = start(`print mine\ntouch ${gates.path('restart-running')}\nawait ${gates.path('restart-go')}`);
  await gates.touched('restart-running');
  const queued = [];
  for (let i = 0; i < 200; i++) queued.push(start(`print old ${i}`).done);
  // shutdown waits for the running command, so it runs in a worker while
  // this thread sees the queued requests end, then lets the command go.
  const stopper = new Worker(
    `require(${JSON.stringify(ROOT)}).shutdown(); require('worker_threads').parentPort.postMessage('stopped');`,
    { eval: true });
  const stopped = new Promise((resolve) => stopper.once('message', resolve));
  for (const done of await Promise.all(queued)) assert.strictEqual(done.returnCode, -1);
  gates.open('restart-go');
  assert.strictEqual(await stopped, 'stopped');
  await stopper.terminate();
  assert.deepStrictEqual(await running.done, { type: 'done', returnCode: 0, output: 'mine\n', error: '', message: '' });
  assert.strictEqual(tarnwell.initSession(ENGINE), true);
  assert.strictEqual(tarnwell.executeSync('print new').output, 'new\n');
  assert.deepStrictEqual(loggedCommands().filter((code) => code.startsWith('print old')), []);
  assert.strictEqual(loggedCommands().at(-1), 'print new');
});
