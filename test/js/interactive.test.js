'use strict';

// The interactive core's own pieces, without an engine: the failure tail a
// notebook keeps out of its stream, and the kernel's cell runner, which
// turns whatever a magic or a block throws or rejects with into that
// cell's error.
const { describe, test } = require('node:test');
const assert = require('node:assert');
const { FailureTail } = require('../../lib/interactive/failure-tail');
const { Interactive } = require('../../lib/interactive');
const { Kernel } = require('../../lib/kernel/kernel');
const { MagicError } = require('../../lib/kernel/engine');

describe('the failure tail', () => {
  test('a failure\'s message and r(N) stay out of the stream; what came before passes', () => {
    // [chunks, the failure's lines, released]
    const cases = [
      [['variable nosuchvar not found\nr(111);\n'], 'variable nosuchvar not found\nr(111);\n', ''],
      [['a\n\nb\n', 'variable x not found\n', 'r(111);\n'], 'variable x not found\nr(111);\n', 'a\n\nb\n'],
      [['before\nvariable x not found\nr(111);'], 'variable x not found\nr(111);\n', 'before\n'],
      [['started\n', '--Break--\nr(1);\n'], '--Break--\nr(1);\n', 'started\n'],
      [['a\n\nb\n', 'c\n'], '', 'a\n\nb\nc\n'],
      [['a\nother text\n'], 'x\nr(1);\n', 'a\nother text\n'],
      [['1\n\n2\n\n', '3'], '', '1\n\n2\n\n3'],
    ];
    for (const [chunks, failure, released] of cases) {
      let out = '';
      const tail = new FailureTail((text) => (out += text), { quietMs: 60000 });
      for (const chunk of chunks) tail.push(chunk);
      tail.finish(failure);
      assert.strictEqual(out, released, JSON.stringify(chunks));
    }
  });

  test('text up to a blank line passes at once; the rest once the output has paused', async () => {
    const released = [];
    let wake;
    const paused = new Promise((resolve) => (wake = resolve));
    const tail = new FailureTail((text) => {
      released.push(text);
      if (released.length === 2) wake();
    }, { quietMs: 1 });
    tail.push('header\n\nworking\n');
    assert.deepStrictEqual(released, ['header\n']);
    await paused;
    assert.deepStrictEqual(released, ['header\n', '\nworking\n']);
    tail.finish();
  });
});

describe('running a block', () => {
  // The package's execute stood in for: it answers each block with the
  // given chunks, then its completion.
  function coreOver(chunks, returnCode = 0) {
    const tarnwell = {
      execute: (code, echo, callback) => {
        setImmediate(() => {
          for (const data of chunks) callback({ type: 'output', data });
          callback({ type: 'done', returnCode, output: chunks.join('') });
        });
        return { cancel: () => true };
      },
    };
    return new Interactive(tarnwell);
  }

  test('a throw from onOutput rejects the block once it is over, and the core runs the next', async () => {
    const core = coreOver(['. display 1\n1\n']);
    await assert.rejects(core.runBlock('display 1', { onOutput: () => { throw new Error('printer gone'); } }), /printer gone/);
    assert.strictEqual(core.busy, false);
    let out = '';
    const result = await core.runBlock('display 1', { onOutput: (text) => (out += text) });
    assert.deepStrictEqual([result.returnCode, out], [0, '1\n']);
  });
});

describe('the kernel\'s cells', () => {
  // A kernel with its sockets replaced by recorders, over a stand-in engine.
  function kernelWith(engine) {
    const kernel = new Kernel({ zmq: null, tarnwell: {}, connection: { key: '' } });
    kernel.engine = engine;
    const sent = [];
    const outbox = { send: (frames) => (sent.push(JSON.parse(frames[frames.length - 1].toString())), Promise.resolve()), last: Promise.resolve() };
    kernel.outboxes = { shell: outbox, iopub: outbox, control: outbox, stdin: outbox };
    return { kernel, sent };
  }
  const request = (code) => ({
    identities: [], header: { msg_id: 'm1', msg_type: 'execute_request' }, content: { code, silent: false },
  });

  test('a magic that throws or rejects, or a block that rejects, fails its cell and the kernel goes on', async () => {
    const unhandled = [];
    const onUnhandled = (reason) => unhandled.push(reason);
    process.on('unhandledRejection', onUnhandled);
    try {
      const cases = [
        ['%boom', { magic: () => { throw new Error('thrown'); } }, { ename: 'KernelError', evalue: 'thrown' }],
        ['%boom', { magic: () => Promise.reject(Object.assign(new Error('rejected'), { code: 'TARNWELL_PARSE_ERROR' })) },
          { ename: 'KernelError', evalue: 'rejected' }],
        ['%boom', { magic: async () => { throw new MagicError(198, 'bad magic'); } }, { ename: 'r(198)', evalue: 'bad magic' }],
        ['display 1', { run: () => Promise.reject(new Error('session gone')) }, { ename: 'KernelError', evalue: 'session gone' }],
      ];
      for (const [code, engine, failure] of cases) {
        const { kernel, sent } = kernelWith(engine);
        await kernel.handle('shell', request(code));
        const reply = sent.find((content) => content.status !== undefined && content.execution_count !== undefined);
        assert.deepStrictEqual({ ename: reply.ename, evalue: reply.evalue, status: reply.status }, { ...failure, status: 'error' }, code);
        assert.ok(sent.some((content) => content.execution_state === 'idle'), code);
      }
      await new Promise((resolve) => setImmediate(resolve));
      assert.deepStrictEqual(unhandled, []);
    } finally {
      process.removeListener('unhandledRejection', onUnhandled);
    }
  });
});
