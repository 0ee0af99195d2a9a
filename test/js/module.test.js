'use strict';

const { test } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('child_process');
const path = require('path');
const { EXPORT_TABLE: TABLE, RELEASE, enginePath } = require('./helpers');

const tarnwell = require('../..');
const addon = require(path.join(RELEASE, 'tarnwell.node'));

test('the native exports hold exactly the sixteen functions in table order', () => {
  assert.deepStrictEqual(Object.keys(addon), TABLE);
  for (const name of TABLE) assert.strictEqual(typeof addon[name], 'function', name);
  assert.deepStrictEqual(Object.keys(tarnwell).slice(0, 16), TABLE);
});

test('the module is registered on the exports object the host passes in', () => {
  const exports = {};
  const module = { exports };
  process.dlopen(module, path.join(RELEASE, 'tarnwell.node'));
  assert.strictEqual(module.exports, exports);
  assert.deepStrictEqual(Object.keys(exports), TABLE);
});

test('the shared object exports only its three plain symbols', () => {
  const nm = (flags) =>
    execFileSync('nm', ['-D', ...flags, path.join(RELEASE, 'tarnwell.node')], { encoding: 'utf8' });
  const defined = nm(['--defined-only'])
    .split('\n')
    .filter(Boolean)
    .map((line) => line.trim().split(/\s+/).pop())
    .sort();
  assert.deepStrictEqual(defined, [
    'VozeDatasetWrite',
    'napi_register_module_v1',
    'node_api_module_get_api_version_v1',
  ]);
  // Nothing of our own is left for the loader to find elsewhere.
  const undefinedOwn = nm(['--undefined-only'])
    .split('\n')
    .map((line) => line.trim().split(/\s+/).pop())
    .filter((name) => name && !/^napi_|^node_api_|@|^_ITM_|^__gmon_start__$|^__cxa_finalize$/.test(name));
  assert.deepStrictEqual(undefinedOwn, []);
});

test('the module reports Node-API version 8', () => {
  const out = execFileSync(
    'python3',
    ['-c', 'import ctypes,sys; print(ctypes.CDLL(sys.argv[1], mode=1).node_api_module_get_api_version_v1())',
      path.join(RELEASE, 'tarnwell.node')],
    { encoding: 'utf8' }
  );
  assert.strictEqual(out.trim(), '8');
});

// The native functions themselves: the package adds a code (errors.test.js).
test('handlers that need a session raise before initSession', () => {
  const cases = [
    ['executeSync', ['display 1'], Error, 'Stata session not initialized. Call InitSession first.', 'TARNWELL_NOT_INITIALIZED'],
    ['execute', ['display 1'], Error, 'Stata session not initialized. Call InitSession first.', 'TARNWELL_NOT_INITIALIZED'],
    ['executeSync', [], TypeError, 'ExecuteSync requires code (string)', 'TARNWELL_INVALID_ARGUMENT'],
    ['executeSync', [42], TypeError, 'ExecuteSync requires code (string)', 'TARNWELL_INVALID_ARGUMENT'],
    ['execute', [], TypeError, 'Execute requires code (string)', 'TARNWELL_INVALID_ARGUMENT'],
    ['initSession', [], TypeError, 'InitSession requires libraryPath (string)', 'TARNWELL_INVALID_ARGUMENT'],
    ['initSession', [7], TypeError, 'InitSession requires libraryPath (string)', 'TARNWELL_INVALID_ARGUMENT'],
    ['getOutput', [], Error, 'Stata session not initialized.', 'TARNWELL_NOT_INITIALIZED'],
    ['clearOutput', [1, 2, 3], Error, 'Stata session not initialized.', 'TARNWELL_NOT_INITIALIZED'],
    ['setBreak', [], Error, 'Stata session not initialized.', 'TARNWELL_NOT_INITIALIZED'],
  ];
  for (const [name, args, kind, message, code] of cases) {
    let thrown;
    try {
      addon[name](...args);
    } catch (error) {
      thrown = error;
    }
    assert.ok(thrown, `${name} did not throw`);
    assert.strictEqual(thrown.constructor, kind, name);
    assert.strictEqual(thrown.message, message, name);
    assert.strictEqual(thrown.code, code, name);
  }
});

test('the status handlers and queries answer without a session', () => {
  assert.strictEqual(tarnwell.isInitialized(), false);
  assert.strictEqual(tarnwell.isDylibLoaded(), false);
  assert.strictEqual(tarnwell.shutdown('extra'), true);
  assert.strictEqual(tarnwell.getDatasetInfo(), null);
  assert.deepStrictEqual(tarnwell.getVarMetadata(), []);
  assert.deepStrictEqual(tarnwell.getSummary(), []);
  assert.deepStrictEqual(tarnwell.getDataRows(), { columns: [], rows: [] });
});

test('loader errors are exact and isDylibLoaded follows the library', () => {
  const missing = '/nonexistent/libnothing.so';
  assert.throws(() => tarnwell.initSession(missing), (error) => {
    assert.ok(error.message.startsWith(`Failed to load library: ${missing} - `), error.message);
    assert.ok(error.message.length > `Failed to load library: ${missing} - `.length);
    return true;
  });
  assert.strictEqual(tarnwell.isDylibLoaded(), false);

  assert.throws(() => tarnwell.initSession(enginePath('tarnwell_scripted_nobreak')), {
    message: 'Failed to resolve symbols: StataSO_SetBreak ',
  });
  assert.strictEqual(tarnwell.isDylibLoaded(), false);

  assert.throws(() => tarnwell.initSession(enginePath('tarnwell_scripted_empty')), {
    message:
      'Failed to resolve symbols: StataSO_Main StataSO_Execute StataSO_ClearOutputBuffer ' +
      'StataSO_GetOutputBuffer StataSO_SetBreak StataSO_Shutdown ',
  });
});
