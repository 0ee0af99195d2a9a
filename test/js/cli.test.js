'use strict';

// The tarnwell command line and the tour, driven as child processes against
// the reference engine (the scripted engine only where the engine itself
// must report what it was given).
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { ROOT, enginePath, startWatched } = require('./helpers');
const { exitStatus } = require('../../lib/cli/main');

const CLI = path.join(ROOT, 'bin', 'tarnwell.js');
const TOUR = path.join(ROOT, 'scripts', 'tour.js');
const LIMIT = { timeout: 120000 };

function start(command, args, { stdin = 'ignore' } = {}) {
  return startWatched(command, args, { cwd: ROOT, stdio: [stdin, 'pipe', 'pipe'] });
}

async function tarnwell(args, { input } = {}) {
  const run = start(process.execPath, [CLI, ...args], { stdin: input === undefined ? 'ignore' : 'pipe' });
  if (input !== undefined) run.child.stdin.end(input);
  const { code } = await run.exited;
  return { code, stdout: run.stdout, stderr: run.stderr };
}

function withCommandFiles(files, body) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-cli-'));
  const paths = files.map((text, i) => {
    const file = path.join(dir, `commands${i}.do`);
    fs.writeFileSync(file, text);
    return file;
  });
  return Promise.resolve(body(paths)).finally(() => fs.rmSync(dir, { recursive: true, force: true }));
}

test('command files and -e texts run in order and the last return code is the exit status', LIMIT, () =>
  withCommandFiles([
    'use households\ncount if size > 100\n',
    'display "from a file"\nfrobnicate\n',
    'display 0\nforvalues i = 1/2 {\n  display `i\'\n  summarize nosuch\n}\n',
    'display 1\ndisplay "a\0b"\ndisplay 3\n',
  ], async ([load, failing, loop, nul]) => {
    const cases = [
      { args: ['-e', 'display 2 + 3'], stdout: '5\n', code: 0 },
      { args: [load, '-e', 'display _N'], stdout: '  0\n120\n', code: 0 },
      { args: ['--echo', '-e', 'display 2 + 3'], stdout: '. display 2 + 3\n5\n', code: 0 },
      {
        args: ['-e', 'display 1', '-e', 'frobnicate', '-e', 'display 3'],
        stdout: '1\ncommand frobnicate is unrecognized\nr(199);\n',
        code: 199,
      },
      {
        args: [failing, '-e', 'display 3'],
        stdout: 'from a file\ncommand frobnicate is unrecognized\nr(199);\n',
        stderr: `${failing}, line 2: command frobnicate is unrecognized\n`,
        code: 199,
      },
      {
        args: ['--echo', failing],
        stdout: '. display "from a file"\nfrom a file\n\n. frobnicate\ncommand frobnicate is unrecognized\nr(199);\n',
        stderr: `${failing}, line 2: command frobnicate is unrecognized\n`,
        code: 199,
      },
      { args: ['-e', 'use nosuchdata'], stdout: 'file nosuchdata.dta not found\nr(601);\n', code: 255 },
      // The engine echoes a whole block before running it: none of that echo
      // shows, and a failure inside is named by the block's first line.
      {
        args: [loop],
        stdout: '0\n1\nvariable nosuch not found\nr(111);\n',
        stderr: `${loop}, line 2: 1\nvariable nosuch not found\n`,
        code: 111,
      },
      // A NUL cannot reach the engine: the lines before it run, the line
      // is named, and the run stops as at any failing line.
      {
        args: [nul, '-e', 'display 4'],
        stdout: '1\n',
        stderr: `${nul}, line 2: the line holds a NUL byte, which no command can contain\n`,
        code: 198,
      },
    ];
    for (const { args, stdout, stderr = '', code } of cases) {
      const result = await tarnwell(args);
      assert.deepStrictEqual(
        { code: result.code, stdout: result.stdout, stderr: result.stderr },
        { code, stdout, stderr },
        args.join(' ')
      );
    }
  })
);

test('engine return codes become exit statuses from 0 to 255', () => {
  for (const [returnCode, status] of [[0, 0], [1, 1], [199, 199], [255, 255], [601, 255], [-1, 1], [-7100, 1]]) {
    assert.strictEqual(exitStatus(returnCode), status, String(returnCode));
  }
});

test('usage errors and engines that cannot start exit 2 with a message on stderr', LIMIT, async () => {
  const cases = [
    { args: ['--library', '/nonexistent/libengine.so', '-e', 'display 1'], stderr: /engine library not found: \/nonexistent\/libengine\.so/ },
    {
      // The reason once, from the error the module raised.
      args: ['--library', enginePath('tarnwell_scripted_empty'), '-e', 'display 1'],
      stderr: /^tarnwell: cannot start the engine from \S*libtarnwell_scripted_empty\.so: Failed to resolve symbols: StataSO_Main [^\n]*\n$/,
    },
    {
      args: ['--library', '/etc/passwd', '-e', 'display 1'],
      stderr: /^tarnwell: cannot start the engine from \/etc\/passwd: Failed to load library: \/etc\/passwd - [^\n]+\n$/,
    },
    { args: ['--frobnicate'], stderr: /unknown option --frobnicate/ },
    { args: ['-e'], stderr: /-e needs a value/ },
    { args: ['/nonexistent/commands.do'], stderr: /cannot read command file \/nonexistent\/commands\.do/ },
  ];
  for (const { args, stderr } of cases) {
    const result = await tarnwell(args);
    assert.strictEqual(result.code, 2, args.join(' '));
    assert.strictEqual(result.stdout, '', args.join(' '));
    assert.match(result.stderr, stderr);
  }
  const help = await tarnwell(['--help']);
  assert.strictEqual(help.code, 0);
  assert.match(help.stdout, /^Usage: tarnwell /);
});

test('the engine is started with -q and the system directory when asked', LIMIT, async () => {
  const result = await tarnwell([
    '--library', enginePath(), '--quiet', '--sysdir', '/opt/engine dir', '-e', 'argv', '-e', 'sysdir',
  ]);
  assert.strictEqual(result.code, 0, result.stderr);
  assert.strictEqual(
    result.stdout,
    'argc=2\nargv[0]=stata\nargv[1]=-q\nargv_null_terminated=yes\nSYSDIR_STATA=/opt/engine dir\n'
  );
});

test('commands piped to standard input run until the first failure', LIMIT, async () => {
  const cases = [
    { input: 'use households\ndisplay _N\ndisplay 2 * 21\n', stdout: '120\n42\n', code: 0 },
    { input: 'display 1\nfrobnicate\ndisplay 3\n', stdout: '1\ncommand frobnicate is unrecognized\nr(199);\n', code: 199 },
    { input: '', stdout: '', code: 0 },
  ];
  for (const { input, stdout, code } of cases) {
    const result = await tarnwell([], { input });
    assert.deepStrictEqual({ code: result.code, stdout: result.stdout }, { code, stdout }, input);
  }
});

test('--info prints the dataset as aligned tables after the commands', LIMIT, async () => {
  const result = await tarnwell(['-e', 'use households', '-e', 'display "loaded"', '--info']);
  assert.strictEqual(result.code, 0, result.stderr);
  const lines = result.stdout.split('\n');
  assert.strictEqual(lines[0], 'loaded');
  for (const expected of [
    /^Observations {2}120$/,
    /^Sorted by {5}hhid$/,
    /^Variable {2}Type {4}Format {2}Value label {2}Label$/,
    /^region {4}byte {4}%9\.0g {3}regionlbl {4}Region of residence$/,
    /^Variable {2}Obs {6}Mean {2}Std\. dev\. {5}Min {6}Max$/,
    /^income {4}118 {2}\d{4}\.\d{3} {3}\d{3}\.\d{4} {2}812\.25 {2}\d{4}\.\d{2}$/,
    /^town {8}0$/,
    /^ #  hhid  region/,
    /^10 {4}10 /,
  ]) {
    assert.ok(lines.some((line) => expected.test(line)), `${expected} in\n${result.stdout}`);
  }
  // Four tables, each cell inside its column: no header or row text
  // reaches into the gap between two columns of the rule.
  const tables = [];
  lines.forEach((line, i) => {
    if (!/^-+( {2}-+)*$/.test(line)) return;
    let end = i + 1;
    while (end < lines.length && lines[end] !== '') end++;
    tables.push({ rule: line, rows: [lines[i - 1], ...lines.slice(i + 1, end)] });
  });
  assert.strictEqual(tables.length, 4);
  for (const { rule, rows } of tables) {
    for (const row of rows) {
      assert.ok(row.length <= rule.length, `${row}\n${rule}`);
      for (let column = 0; column < rule.length; column++) {
        if (rule[column] === ' ') assert.strictEqual(row[column] ?? ' ', ' ', `${row}\n${rule}`);
      }
    }
  }

  const empty = await tarnwell(['--info']);
  assert.strictEqual(empty.code, 0, empty.stderr);
  assert.match(empty.stdout, /^Observations {2}0$/m);
  assert.match(empty.stdout, /^\(no variables\)$/m);
  assert.match(empty.stdout, /^\(no rows\)$/m);
});

test('--info reports a failing query by the engine message and exits with its return code', LIMIT, () => {
  const result = spawnSync(process.execPath, [CLI, '--library', enginePath(), '--info'], {
    cwd: ROOT,
    encoding: 'utf8',
    input: '',
    env: { ...process.env, TARNWELL_SCRIPTED_FIXTURES: path.join(ROOT, 'test', 'fixtures', 'queries-failing') },
  });
  assert.strictEqual(result.stderr, 'tarnwell: --Break--\n');
  assert.strictEqual(result.status, 1);
});

test('SIGINT breaks the running command, prints --Break-- and ends the run by SIGINT', LIMIT, () =>
  withCommandFiles(['display "started"\nsleep 600000\n'], async ([file]) => {
    const cases = [
      { label: 'two -e blocks', args: ['-e', 'display "started"', '-e', 'sleep 600000'] },
      { label: 'one command file', args: [file] },
      { label: 'standard input', args: [], input: 'display "started"\nsleep 600000\n' },
    ];
    for (const { label, args, input } of cases) {
      const run = start(process.execPath, [CLI, ...args], { stdin: input === undefined ? 'ignore' : 'pipe' });
      try {
        // Standard input stays open: the command line must not be waiting
        // for its end to run what it has.
        if (input !== undefined) run.child.stdin.write(input);
        await run.waitFor('started\n');
        // Printed while the command still runs: the output was streamed.
        assert.strictEqual(run.child.exitCode, null, label);
        run.child.kill('SIGINT');
        const { code, signal } = await run.exited;
        assert.deepStrictEqual({ code, signal }, { code: null, signal: 'SIGINT' }, `${label}: ${run.stdout} ${run.stderr}`);
        assert.match(run.stdout, /^started\n--Break--\nr\(1\);\n$/, label);
      } finally {
        run.child.kill('SIGKILL');
      }
    }
  })
);

// util-linux `script` gives the command line a pseudo-terminal.
const hasScript = spawnSync('script', ['--version'], { encoding: 'utf8' }).stdout.includes('util-linux');

test('the interactive prompt runs lines, breaks on Ctrl-C and leaves on a second idle Ctrl-C', {
  ...LIMIT,
  skip: hasScript ? false : 'needs util-linux script for a pseudo-terminal',
}, async () => {
  const run = start('script', ['-qfec', `${process.execPath} ${CLI}`, '/dev/null'], { stdin: 'pipe' });
  try {
    await run.waitFor('Reference engine');
    await run.waitFor('. ');
    run.child.stdin.write('display 2 + 3\r');
    await run.waitFor('\n5\r\n');
    await run.waitFor('. ');
    // The Ctrl-C right behind the line reaches the command it started.
    run.child.stdin.write('sleep 600000\r\x03');
    await run.waitFor('--Break--\r\nr(1);\r\n');
    await run.waitFor('. ');
    run.child.stdin.write('\x03');
    await run.waitFor('(To exit, press Ctrl-C again');
    await run.waitFor('. ');
    run.child.stdin.write('\x03');
    const { code } = await run.exited;
    assert.strictEqual(code, 0, run.stdout);
  } finally {
    run.child.kill('SIGKILL');
  }
});

test('the tour runs against the reference engine and exits 0', LIMIT, async () => {
  const run = start(process.execPath, [TOUR]);
  try {
    const { code } = await run.exited;
    assert.strictEqual(code, 0, run.stderr);
    assert.match(run.stdout, /step 5 of 5/);
    assert.match(run.stdout, /^ {2}rows {5}120 \(plus the header\)$/m);
    assert.match(run.stdout, /^ {2}columns {2}6: hhid,region,income,size,head_age,town$/m);
  } finally {
    run.child.kill('SIGKILL');
  }
});
