'use strict';

// The session as an object: open starts the process's one engine session,
// its methods take options objects, and after close every method fails
// with TARNWELL_NOT_INITIALIZED, even once a newer session is open.
const { describe, test, after } = require('node:test');
const assert = require('node:assert');
const tarnwell = require('../..');
const { enginePath, referenceEnginePath, Gates } = require('./helpers');
const { within } = require('./server-helpers');

const DEADLINE_MS = 60000;

const asyncDispose = Symbol.asyncDispose || Symbol.for('nodejs.asyncDispose');

// Every method with arguments that would work on an open session.
const CALLS = [
  ['run', ['display 1']],
  ['getResults', ['r']],
  ['getData', [{}]],
  ['putData', [{ x: [1] }, { replace: true }]],
  ['getDatasetInfo', []],
  ['getVarMetadata', []],
  ['getDataRows', [{ vars: ['x'] }]],
  ['getSummary', []],
];

async function rejectsNotInitialized(promise, what) {
  await assert.rejects(promise, (error) => {
    assert.strictEqual(error.code, 'TARNWELL_NOT_INITIALIZED', what);
    return true;
  });
}

describe('Session', () => {
  after(() => tarnwell.shutdown());

  test('runs commands, reads results and data, and answers the queries', async () => {
    const session = await tarnwell.open();
    try {
      assert.strictEqual(session.library, referenceEnginePath);
      assert.strictEqual(tarnwell.isInitialized(), true);
      await session.putData({ x: [1, 2, 3, 4], y: [2, 4, 5, 9] }, { replace: true });
      const ran = await session.run('regress y x\nsummarize x', { echo: true });
      assert.strictEqual(ran.returnCode, 0);
      assert.match(ran.output, /\. regress y x/);
      assert.strictEqual((await session.getResults('r')).scalars.N, 4);
      assert.strictEqual((await session.getResults('e')).scalars.N, 4);
      assert.deepStrictEqual((await session.getData({ vars: ['y'] }))[0].values, [2, 4, 5, 9]);
      assert.strictEqual((await session.getDatasetInfo()).observations, 4);
      assert.deepStrictEqual((await session.getVarMetadata()).map((v) => v.name), ['x', 'y']);
      const rows = await session.getDataRows({ vars: ['y'], first: 2, last: 3 });
      assert.deepStrictEqual(rows.rows.map((row) => row.rowNum), [2, 3]);
      assert.strictEqual((await session.getSummary()).length, 2);
      const failed = await session.run('summarize nosuchvar');
      assert.strictEqual(failed.returnCode, 111);

      const chunks = [];
      for await (const chunk of session.stream('display 6*7')) chunks.push(chunk);
      assert.match(chunks.join(''), /42/);
      const done = await new Promise((resolve) => {
        session.execute('display 5', { echo: true, onEvent: (event) => event.type === 'done' && resolve(event) });
      });
      assert.strictEqual(done.returnCode, 0);
      assert.match(done.output, /\. display 5\n5/);
    } finally {
      await session.close();
    }
    assert.strictEqual(tarnwell.isInitialized(), false);
  });

  test('a second open rejects while one is open; a closed session stays closed after a new open', async () => {
    const first = await tarnwell.open({ library: referenceEnginePath, quiet: true });
    await assert.rejects(tarnwell.open(), { code: 'TARNWELL_ALREADY_INITIALIZED' });
    await first[asyncDispose]();
    await first.close();
    const second = await tarnwell.open({ library: enginePath(), programName: 'prog' });
    try {
      for (const [method, args] of CALLS) await rejectsNotInitialized(first[method](...args), method);
      await rejectsNotInitialized(first.stream('print x').next(), 'stream');
      assert.throws(() => first.execute('print x'), { code: 'TARNWELL_NOT_INITIALIZED' });
      assert.match((await second.run('argv')).output, /argv\[0\]=prog/);
    } finally {
      await second.close();
    }
    for (const [method, args] of CALLS) await rejectsNotInitialized(second[method](...args), method);
  });

  test('options are objects, and a bad one rejects with its code', async () => {
    await assert.rejects(tarnwell.open('quiet'), { code: 'TARNWELL_INVALID_ARGUMENT', name: 'TypeError' });
    await assert.rejects(tarnwell.open({ library: '/nonexistent/libengine.so' }), { code: 'TARNWELL_START_FAILED' });
    const session = await tarnwell.open({ library: enginePath() });
    const gates = new Gates();
    try {
      await assert.rejects(session.getDataRows('x'), { code: 'TARNWELL_INVALID_ARGUMENT' });
      assert.throws(() => session.execute('print x', { onEvent: 1 }), { code: 'TARNWELL_INVALID_ARGUMENT' });
      // Aborting execute's signal cancels that request, as the handle would.
      const controller = new AbortController();
      const broken = new Promise((resolve) => {
        session.execute(`touch ${gates.path('started')}\nsleep 60000`,
          { signal: controller.signal, onEvent: (event) => event.type === 'done' && resolve(event) });
      });
      await within(DEADLINE_MS, gates.touched('started'), 'command start');
      controller.abort();
      assert.strictEqual((await within(DEADLINE_MS, broken, 'break')).returnCode, 1);
    } finally {
      await session.close();
      gates.remove();
    }
  });
});
