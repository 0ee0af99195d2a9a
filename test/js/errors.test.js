'use strict';

// Every error the package raises carries a stable `code`, set where the error
// is made; an exception thrown by a caller's own callback passes through
// untouched.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { RELEASE, enginePath } = require('./helpers');
const { codes } = require('../../lib/errors');

const tarnwell = require('../..');
const addon = require(path.join(RELEASE, 'tarnwell.node'));

function thrownBy(call) {
  try {
    call();
  } catch (error) {
    return error;
  }
  assert.fail('did not throw');
}

test('native errors are born with their code, and the package hands over the same functions', () => {
  // [call on an object of the native functions, kind, code]
  const cases = [
    [(t) => t.executeSync('display 1'), Error, codes.NOT_INITIALIZED],
    [(t) => t.execute('display 1'), Error, codes.NOT_INITIALIZED],
    [(t) => t.getOutput(), Error, codes.NOT_INITIALIZED],
    [(t) => t.clearOutput(), Error, codes.NOT_INITIALIZED],
    [(t) => t.setBreak(), Error, codes.NOT_INITIALIZED],
    [(t) => t.executeSync(42), TypeError, codes.INVALID_ARGUMENT],
    [(t) => t.execute(), TypeError, codes.INVALID_ARGUMENT],
    [(t) => t.initSession(7), TypeError, codes.INVALID_ARGUMENT],
    [(t) => t.getDataRows('not a; list'), TypeError, codes.INVALID_ARGUMENT],
    [(t) => t.finishDatasetCapture('nonsense'), Error, codes.INVALID_ARGUMENT],
    [(t) => t.initSession('/nonexistent/libnothing.so'), Error, codes.START_FAILED],
    [(t) => t.initSession(enginePath('tarnwell_scripted_empty')), Error, codes.START_FAILED],
    [(t) => t.getDataRows('x', 0), RangeError, codes.INVALID_ARGUMENT],
  ];
  for (const [call, kind, code] of cases) {
    const error = thrownBy(() => call(addon));
    assert.strictEqual(error.constructor, kind, error.message);
    assert.strictEqual(error.code, code, error.message);
  }
  for (const name of Object.keys(addon)) assert.strictEqual(tarnwell[name], addon[name], name);
});

test('a second session, a superseded capture and a failed command have their own codes', async () => {
  assert.strictEqual(tarnwell.initSession(enginePath(), false), true);
  try {
    assert.strictEqual(thrownBy(() => tarnwell.initSession(enginePath(), false)).code, codes.ALREADY_INITIALIZED);
    const first = tarnwell.beginDatasetCapture();
    const second = tarnwell.beginDatasetCapture();
    assert.strictEqual(thrownBy(() => tarnwell.finishDatasetCapture(first)).code, codes.CAPTURE_FAILED);
    tarnwell.cancelDatasetCapture(second);
    // run() rejects with the coded error of execute.
    tarnwell.shutdown();
    await assert.rejects(tarnwell.run('print x'), { code: codes.NOT_INITIALIZED });
  } finally {
    tarnwell.shutdown();
  }
});

test('an exception from a caller\'s callback reaches the caller untouched', () => {
  const own = new TypeError('Execute requires code (string)');
  own.detail = 'mine';
  const thrown = thrownBy(() => tarnwell.initSession('/nonexistent/libnothing.so', false, '', undefined, () => {
    throw own;
  }));
  assert.strictEqual(thrown, own);
  assert.strictEqual(thrown.code, undefined);
});

test('the engine\'s message is the text before "r(N);", read natively for every completion', async () => {
  const cases = [
    ['variable nosuchvar not found\nr(111);\n', 'variable nosuchvar not found'],
    ['. use households\n\n. summarize nosuchvar\nvariable nosuchvar not found\nr(111);\n', 'variable nosuchvar not found'],
    ['first line\nsecond line\nr(198);\n', 'first line\nsecond line'],
    ['5\n', ''],
    ['', ''],
  ];
  assert.strictEqual(tarnwell.initSession(enginePath(), false), true);
  try {
    // The stand-in engine prints what it is told, so each output goes
    // through the completion, executeSync and run() as the engine's own.
    for (const [output, message] of cases) {
      const returnCode = 198;
      const code = `write ${JSON.stringify(output).slice(1, -1)}\nrc ${returnCode}`;
      assert.strictEqual(tarnwell.executeSync(code).message, message, output);
      assert.strictEqual((await tarnwell.run(code)).message, message, output);
    }
    assert.strictEqual(tarnwell.executeSync('print fine').message, '');
  } finally {
    tarnwell.shutdown();
  }
});
