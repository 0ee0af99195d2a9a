'use strict';

const { test, afterEach } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const path = require('path');
const { ROOT, enginePath, Gates, executeAndCollect } = require('./helpers');

const tarnwell = require('../..');
const ENGINE = enginePath();

afterEach(() => {
  tarnwell.shutdown();
  delete process.env.TARNWELL_SCRIPTED_MAIN_RC;
});

// Runs a script in a child process with the module loaded; returns its exit
// status and output. Used where a test needs a fresh process (standard
// error lines, exit behaviour).
function runChild(source, env = {}) {
  const result = spawnSync(process.execPath, ['-e', source], {
    cwd: ROOT,
    encoding: 'utf8',
    env: { ...process.env, ...env },
    timeout: 60000,
  });
  return result;
}

test('initSession argument cases start the engine with the right argv', () => {
  const cases = [
    [[ENGINE], ['stata']],
    [[ENGINE, false], ['stata', '-q']],
    [[ENGINE, 'no'], ['stata']],
    [[ENGINE, true, ''], ['stata']],
    [[ENGINE, false, 'eng'], ['eng', '-q']],
    [[ENGINE, 1, 'eng', 5, 'not a function', 'extra'], ['eng']],
  ];
  for (const [args, argv] of cases) {
    assert.strictEqual(tarnwell.initSession(...args), true);
    assert.strictEqual(tarnwell.isInitialized(), true);
    assert.strictEqual(tarnwell.isDylibLoaded(), true);
    const expected =
      `argc=${argv.length}\n` +
      argv.map((value, i) => `argv[${i}]=${value}\n`).join('') +
      'argv_null_terminated=yes\n';
    assert.strictEqual(tarnwell.executeSync('argv').output, expected);
    assert.strictEqual(tarnwell.shutdown(), true);
    assert.strictEqual(tarnwell.isInitialized(), false);
    assert.strictEqual(tarnwell.isDylibLoaded(), false);
  }
});

test('the system directory reaches the engine, also when the load then fails', () => {
  assert.strictEqual(tarnwell.initSession(ENGINE, true, '', '/opt/engine-home'), true);
  assert.strictEqual(tarnwell.executeSync('sysdir').output, 'SYSDIR_STATA=/opt/engine-home\n');
  tarnwell.shutdown();
  assert.throws(() => tarnwell.initSession('/nonexistent/lib.so', true, '', ''));
  assert.strictEqual(process.env.SYSDIR_STATA, '');
  tarnwell.initSession(ENGINE, true, '', 42);
  assert.strictEqual(process.env.SYSDIR_STATA, '');
});

test('start outcomes through the callback and as exceptions', () => {
  const calls = [];
  const callback = function (...args) {
    calls.push([this, ...args]);
  };
  assert.strictEqual(tarnwell.initSession(ENGINE, true, '', undefined, callback), true);
  assert.deepStrictEqual(calls, [[undefined, true, 'Stata initialized on dedicated thread.']]);
  tarnwell.shutdown();

  for (const code of ['-1', '-7099', '-7101']) {
    process.env.TARNWELL_SCRIPTED_MAIN_RC = code;
    calls.length = 0;
    assert.strictEqual(tarnwell.initSession(ENGINE, true, '', undefined, callback), false);
    assert.deepStrictEqual(calls, [[undefined, false, `StataSO_Main failed with return code: ${code}`]]);
    assert.strictEqual(tarnwell.isInitialized(), false);
    assert.strictEqual(tarnwell.isDylibLoaded(), true);
    assert.throws(() => tarnwell.initSession(ENGINE), {
      constructor: Error,
      message: `StataSO_Main failed with return code: ${code}`,
    });
    // shutdown after a failed start changes nothing.
    assert.strictEqual(tarnwell.shutdown(), true);
    assert.strictEqual(tarnwell.isDylibLoaded(), true);
  }
  for (const code of ['0', '3', '-7100']) {
    process.env.TARNWELL_SCRIPTED_MAIN_RC = code;
    assert.strictEqual(tarnwell.initSession(ENGINE), true, code);
    tarnwell.shutdown();
  }
  delete process.env.TARNWELL_SCRIPTED_MAIN_RC;
  // A second load after a failed start closes the first library: the
  // engine's call counts start afresh.
  assert.strictEqual(tarnwell.initSession(ENGINE), true);
  assert.match(tarnwell.executeSync('counts').output, /^Main=1 Execute=1 /);
});

test('a throwing callback makes initSession throw its exception', () => {
  const failure = new Error('from the callback');
  assert.throws(() => tarnwell.initSession(ENGINE, true, '', undefined, () => { throw failure; }),
    (error) => error === failure);
  assert.strictEqual(tarnwell.isInitialized(), true);
});

test('start failures write nothing to standard error: the caller has the message', () => {
  // [source, environment, what the caller printed to standard output]
  const cases = [
    [`require('./').initSession('/nonexistent/x.so', true, '', undefined, (ok, m) => process.stdout.write(m))`, {},
      /^Failed to load library: \/nonexistent\/x\.so - .+$/],
    [`for (let i = 0; i < 2; i += 1) try { require('./').initSession('/nonexistent/x.so') } catch (e) { process.stdout.write(e.code + ';') }`,
      {}, /^TARNWELL_START_FAILED;TARNWELL_START_FAILED;$/],
    [`try { require('./').initSession(${JSON.stringify(ENGINE)}) } catch (e) { process.stdout.write(e.message) }`,
      { TARNWELL_SCRIPTED_MAIN_RC: '-5' }, /^StataSO_Main failed with return code: -5$/],
    [`const t = require('./'); t.initSession(${JSON.stringify(ENGINE)}); t.initSession(${JSON.stringify(ENGINE)}, true, '', undefined, (ok, m) => process.stdout.write(ok + ':' + m)); t.shutdown()`,
      {}, /^false:Stata session already initialized\. Call shutdown first\.$/],
    [`const t = require('./'); t.initSession(${JSON.stringify(ENGINE)}); t.shutdown()`, {}, /^$/],
  ];
  for (const [source, env, printed] of cases) {
    const result = runChild(source, env);
    assert.strictEqual(result.status, 0, result.stderr);
    assert.strictEqual(result.stderr, '', source);
    assert.match(result.stdout, printed, source);
  }
});

test('initSession during a running session is refused and the session goes on', () => {
  tarnwell.initSession(ENGINE);
  const before = tarnwell.executeSync('counts').output;
  assert.throws(() => tarnwell.initSession(ENGINE, false), {
    message: 'Stata session already initialized. Call shutdown first.',
  });
  const seen = [];
  assert.strictEqual(tarnwell.initSession(ENGINE, true, '', undefined, (...a) => seen.push(a)), false);
  assert.deepStrictEqual(seen, [[false, 'Stata session already initialized. Call shutdown first.']]);
  assert.strictEqual(tarnwell.isInitialized(), true);
  assert.match(before, /^Main=1 /);
  assert.match(tarnwell.executeSync('counts').output, /^Main=1 /);
  assert.strictEqual(tarnwell.executeSync('argv').output.split('\n')[1], 'argv[0]=stata');
});

test('executeSync results, error texts and echo mapping', () => {
  tarnwell.initSession(ENGINE);
  assert.deepStrictEqual(tarnwell.executeSync('print hello'), {
    returnCode: 0,
    output: 'hello\n',
    error: '',
    message: '',
  });
  assert.deepStrictEqual(tarnwell.executeSync('print oops\nrc -3'), {
    returnCode: -3,
    output: 'oops\n',
    error: 'StataSO_Execute failed with return code: -3',
    message: '',
  });
  assert.deepStrictEqual(Object.keys(tarnwell.executeSync('')), ['returnCode', 'output', 'error', 'message']);
  const cases = [[undefined, 0], [true, 1], [false, 0], ['yes', 0], [1, 0], [null, 0]];
  for (const [echo, expected] of cases) {
    const args = echo === undefined ? ['echo'] : ['echo', echo];
    const output = tarnwell.executeSync(...args).output;
    assert.ok(output.endsWith(`echo=${expected}\n`), `${String(echo)}: ${output}`);
  }
  // UTF-8 both ways, with the exact byte length.
  assert.strictEqual(tarnwell.executeSync('print Zürich → ✓').output, 'Zürich → ✓\n');
});

test('getOutput, clearOutput and setBreak on a running session', () => {
  tarnwell.initSession(ENGINE);
  tarnwell.executeSync('print first');
  assert.strictEqual(tarnwell.getOutput(), 'first\n');
  assert.strictEqual(tarnwell.getOutput('extra'), 'first\n');
  assert.strictEqual(tarnwell.clearOutput(), true);
  assert.strictEqual(tarnwell.getOutput(), '');
  assert.strictEqual(tarnwell.setBreak(), true); // nothing running: still true
  tarnwell.shutdown();
  for (const name of ['getOutput', 'clearOutput', 'setBreak']) {
    assert.throws(() => tarnwell[name](), { constructor: Error, message: 'Stata session not initialized.' });
  }
});

test('getOutput during a long command returns its whole output once it ends', async () => {
  // Whether a posted command still waits for its clear is not observable
  // from here without blocking; the C++ session suite covers that case.
  const gates = new Gates();
  try {
    tarnwell.initSession(ENGINE);
    const running = executeAndCollect(
      tarnwell,
      `print start\ntouch ${gates.path('running')}\nawait ${gates.path('go')}\nprint end`
    );
    await gates.touched('running');
    // getOutput blocks this thread until the command ends, so the gate is
    // opened from another process.
    require('child_process').spawn('sh', ['-c', `: > ${gates.path('go')}`]);
    assert.strictEqual(tarnwell.getOutput(), 'start\nend\n');
    assert.strictEqual((await running).done.output, 'start\nend\n');
  } finally {
    gates.remove();
  }
});

test('setBreak ends a long command', async () => {
  const gates = new Gates();
  try {
    tarnwell.initSession(ENGINE);
    const running = executeAndCollect(tarnwell, `touch ${gates.path('running')}\nsleep 600000`);
    await gates.touched('running');
    assert.strictEqual(tarnwell.setBreak(), true);
    const { done } = await running;
    assert.strictEqual(done.returnCode, 1);
    assert.match(done.output, /--Break--/);
  } finally {
    gates.remove();
  }
});

test('shutdown then initSession again works, and numbering goes on', () => {
  for (let i = 0; i < 3; i++) {
    assert.strictEqual(tarnwell.initSession(ENGINE), true);
    assert.strictEqual(tarnwell.executeSync('print round').output, 'round\n');
    assert.strictEqual(tarnwell.shutdown(), true);
    assert.strictEqual(tarnwell.shutdown(), true);
  }
});

test('a process that exits with a long command running exits normally', () => {
  const cases = [
    // End of the event loop is held by nothing: the main thread just ends.
    `const t = require('./'); t.initSession(${JSON.stringify(ENGINE)}); t.execute('sleep 600000');`,
    // process.exit() from inside a callback while its command still runs.
    `const t = require('./'); t.initSession(${JSON.stringify(ENGINE)});
     t.execute('lines 1000000 1', false, (e) => { if (e.type === 'output') process.exit(0); });`,
  ];
  for (const source of cases) {
    const result = runChild(source, { TARNWELL_SCRIPTED_SHUTDOWN_TOUCH: '' });
    assert.strictEqual(result.status, 0, `${result.signal} ${result.stderr}`);
    assert.strictEqual(result.signal, null);
  }
});
