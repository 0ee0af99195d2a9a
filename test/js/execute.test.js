'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert');
const { Worker } = require('worker_threads');
const path = require('path');
const fs = require('fs');
const { ROOT, enginePath, Gates, executeAndCollect } = require('./helpers');

const tarnwell = require('../..');
const ENGINE = enginePath();

afterEach(() => tarnwell.shutdown());

test('execute returns a request handle before the command has run, then streams and completes', async () => {
  const gates = new Gates();
  try {
    tarnwell.initSession(ENGINE);
    const events = [];
    let resolveDone;
    const finished = new Promise((resolve) => (resolveDone = resolve));
    const result = tarnwell.execute(
      `print first\ntouch ${gates.path('printed')}\nawait ${gates.path('go')}\nlines 3 0\nrc 5`,
      false,
      (event) => {
        events.push(event);
        if (event.type === 'done') resolveDone();
      }
    );
    assert.strictEqual(typeof result.cancel, 'function');
    assert.deepStrictEqual(Object.keys(result), []);
    await gates.touched('printed');
    // Hold the command until the first part has been streamed.
    while (events.length === 0) await new Promise((r) => setImmediate(r));
    assert.deepStrictEqual(events[0], { type: 'output', data: 'first\n' });
    gates.open('go');
    await finished;
    const done = events.at(-1);
    assert.deepStrictEqual(Object.keys(done), ['type', 'returnCode', 'output', 'error', 'message']);
    assert.deepStrictEqual(done, {
      type: 'done',
      returnCode: 5,
      output: 'first\nline 1\nline 2\nline 3\n',
      error: 'StataSO_Execute failed with return code: 5',
      message: '',
    });
    assert.strictEqual(events.filter((e) => e.type === 'done').length, 1);
    assert.deepStrictEqual(Object.keys(events[0]), ['type', 'data']);
    const joined = events.filter((e) => e.type === 'output').map((e) => e.data).join('');
    assert.strictEqual(joined, done.output);
  } finally {
    gates.remove();
  }
});

test('multi-byte characters cut by a sample boundary arrive whole', async () => {
  const gates = new Gates();
  try {
    tarnwell.initSession(ENGINE);
    const events = [];
    const finished = new Promise((resolve) =>
      tarnwell.execute(
        `write price \\xe2\\x82\ntouch ${gates.path('cut')}\nawait ${gates.path('go')}\nprint \\xac 5 \\xf0\\x9f\\x98\\x80`,
        false,
        (event) => {
          events.push(event);
          if (event.type === 'done') resolve();
        }
      )
    );
    await gates.touched('cut');
    // A sample has been taken while the euro sign was cut in two.
    while (events.length === 0) await new Promise((r) => setImmediate(r));
    assert.deepStrictEqual(events[0], { type: 'output', data: 'price ' });
    gates.open('go');
    await finished;
    const done = events.at(-1);
    const data = events.filter((e) => e.type === 'output').map((e) => e.data);
    assert.strictEqual(done.output, 'price € 5 😀\n');
    assert.strictEqual(data.join(''), done.output);
    for (const chunk of data) assert.ok(!chunk.includes('\ufffd'), JSON.stringify(chunk));
  } finally {
    gates.remove();
  }
});

test('a silent command sends only its completion event', async () => {
  tarnwell.initSession(ENGINE);
  const { events, done } = await executeAndCollect(tarnwell, 'rc 0');
  assert.deepStrictEqual(events, [{ type: 'done', returnCode: 0, output: '', error: '', message: '' }]);
  assert.strictEqual(done.output, '');
});

test('echo accepts booleans and numbers, anything else is 0', async () => {
  tarnwell.initSession(ENGINE);
  const cases = [[true, 1], [false, 0], [2, 2], [-7, -7], [3.9, 3], ['1', 0], [null, 0], [undefined, 0]];
  for (const [echo, expected] of cases) {
    const { done } = await executeAndCollect(tarnwell, 'echo', echo);
    assert.ok(done.output.endsWith(`echo=${expected}\n`), `${String(echo)}: ${done.output}`);
  }
});

test('argument errors and a missing callback', async () => {
  assert.throws(() => tarnwell.execute(), { constructor: TypeError, message: 'Execute requires code (string)' });
  assert.throws(() => tarnwell.execute('print x'), {
    constructor: Error,
    message: 'Stata session not initialized. Call InitSession first.',
  });
  const gates = new Gates();
  try {
    tarnwell.initSession(ENGINE);
    assert.throws(() => tarnwell.execute(5), { constructor: TypeError });
    // A NUL would cut the command short: refused before anything is queued.
    for (const [call, name] of [[() => tarnwell.execute(`touch ${gates.path('nul')}\0x`), 'Execute'],
      [() => tarnwell.executeSync(`touch ${gates.path('nul')}\0x`), 'ExecuteSync']]) {
      assert.throws(call, { constructor: TypeError, message: `${name} requires code (string) without NUL characters` });
    }
    // No function: the command runs, nothing is sent.
    assert.strictEqual(typeof tarnwell.execute(`touch ${gates.path('first')}`, false, 'not a function').cancel, 'function');
    tarnwell.execute(`touch ${gates.path('second')}`);
    await gates.touched('first');
    await gates.touched('second');
    // A function as the second argument is the callback, with echo off.
    const done = await new Promise((resolve) => tarnwell.execute('echo', (event) => {
      if (event.type === 'done') resolve(event);
    }));
    assert.deepStrictEqual(done, { type: 'done', returnCode: 0, output: 'echo=0\n', error: '', message: '' });
    assert.strictEqual(fs.existsSync(gates.path('nul')), false);
  } finally {
    gates.remove();
  }
});

test('hundreds of requests back to back each get their own result', async () => {
  tarnwell.initSession(ENGINE);
  const requests = [];
  for (let i = 0; i < 300; i++) {
    requests.push(executeAndCollect(tarnwell, `print marker ${i}\nrc ${i % 11}`));
  }
  const results = await Promise.all(requests);
  results.forEach(({ events, done }, i) => {
    assert.strictEqual(events.filter((e) => e.type === 'done').length, 1);
    assert.strictEqual(events.at(-1), done);
    assert.strictEqual(done.returnCode, i % 11);
    assert.strictEqual(done.output, `marker ${i}\n`);
    assert.strictEqual(events.filter((e) => e.type === 'output').map((e) => e.data).join(''), done.output);
  });
});

test('shutdown ends a pending request with -1; the running one keeps its result', async () => {
  const gates = new Gates();
  try {
    tarnwell.initSession(ENGINE);
    const running = executeAndCollect(tarnwell, `print mine\ntouch ${gates.path('running')}\nawait ${gates.path('go')}`);
    await gates.touched('running');
    const pending = executeAndCollect(tarnwell, 'print never');
    // shutdown waits for the running command, so it runs in a worker while
    // this thread sees the pending request end and only then lets the
    // command go.
    const stopper = new Worker(
      `require(${JSON.stringify(ROOT)}).shutdown(); require('worker_threads').parentPort.postMessage('stopped');`,
      { eval: true }
    );
    const stopped = new Promise((resolve) => stopper.once('message', resolve));
    const { done } = await pending;
    assert.deepStrictEqual(done, {
      type: 'done', returnCode: -1, output: '', error: 'StataSO_Execute failed with return code: -1', message: '',
    });
    gates.open('go');
    assert.deepStrictEqual((await running).done, { type: 'done', returnCode: 0, output: 'mine\n', error: '', message: '' });
    assert.strictEqual(await stopped, 'stopped');
    await stopper.terminate();
    assert.strictEqual(tarnwell.isInitialized(), false);
  } finally {
    gates.remove();
  }
});

test('requests from a worker thread, and a worker terminated mid-request', async () => {
  const gates = new Gates();
  try {
    tarnwell.initSession(ENGINE);
    const source = `
      const { parentPort, workerData } = require('worker_threads');
      const t = require(${JSON.stringify(ROOT)});
      t.execute('print from worker', false, (e) => {
        if (e.type !== 'done') return;
        parentPort.postMessage(e);
        t.execute('touch ' + workerData.touch + '\\nlines 100000 1', false, () => {});
      });`;
    const worker = new Worker(source, { eval: true, workerData: { touch: gates.path('streaming') } });
    const first = await new Promise((resolve) => worker.once('message', resolve));
    assert.deepStrictEqual(first, { type: 'done', returnCode: 0, output: 'from worker\n', error: '', message: '' });
    await gates.touched('streaming');
    await worker.terminate();
    // The engine goes on serving the main thread once the command breaks.
    tarnwell.setBreak();
    const { done } = await executeAndCollect(tarnwell, 'print after');
    assert.strictEqual(done.output, 'after\n');
  } finally {
    gates.remove();
  }
});
