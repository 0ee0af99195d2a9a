'use strict';

// Blocks typed or piped into the command line reach the engine whole.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawn, spawnSync } = require('child_process');
const path = require('path');
const { ROOT } = require('./helpers');
const { blockDepth, completeLines } = require('../../lib/interactive/blocks');

const CLI = path.join(ROOT, 'bin', 'tarnwell.js');

test('open blocks are counted by their braces, comments aside', () => {
  const cases = [
    [['display 1'], 0, 1],
    [['forvalues i = 1/3 {'], 1, 0],
    [['forvalues i = 1/3 {', '  display `i\''], 1, 0],
    [['if 1 {', '} else {', '}', 'display 2'], 0, 4],
    [['while 1 { // comment', '  * a note {', '  foreach x in a {', '  }', '}'], 0, 5],
    [['display "{"', 'display 1 // {'], 0, 2],
    [['}', 'display 1'], 0, 2],
  ];
  for (const [lines, depth, complete] of cases) {
    assert.strictEqual(blockDepth(lines), depth, lines.join(' / '));
    assert.strictEqual(completeLines(lines), complete, lines.join(' / '));
  }
});

test('a loop piped into the command line runs as one block', () => {
  const run = spawnSync(process.execPath, [CLI], {
    cwd: ROOT,
    input: 'forvalues i = 1/2 {\n  display `i\' * 10\n}\ndisplay "done"\n',
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.strictEqual(run.status, 0, run.stdout + run.stderr);
  assert.strictEqual(run.stdout, '10\n20\ndone\n');
  const unfinished = spawnSync(process.execPath, [CLI], {
    cwd: ROOT,
    input: 'forvalues i = 1/2 {\n  display `i\'\n',
    encoding: 'utf8',
    timeout: 60000,
  });
  assert.match(unfinished.stdout, /unexpected end of file\nr\(612\);\n$/);
});

// util-linux `script` gives the command line a pseudo-terminal.
const hasScript = spawnSync('script', ['--version'], { encoding: 'utf8' }).stdout.includes('util-linux');

test('the prompt numbers the lines of an open block and runs it when it closes', {
  timeout: 120000,
  skip: hasScript ? false : 'needs util-linux script for a pseudo-terminal',
}, async () => {
  const child = spawn('script', ['-qfec', `${process.execPath} ${CLI}`, '/dev/null'], {
    cwd: ROOT,
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let seen = '';
  let from = 0;
  let wake = () => {};
  child.stdout.setEncoding('utf8').on('data', (data) => {
    seen += data;
    wake();
  });
  const exited = new Promise((resolve) => child.on('close', (code) => resolve(code)));
  const waitFor = async (text) => {
    while (seen.indexOf(text, from) < 0) await new Promise((resolve) => (wake = resolve));
    from = seen.indexOf(text, from) + text.length;
  };
  try {
    await waitFor('. ');
    child.stdin.write('forvalues i = 1/2 {\r');
    await waitFor('  2. ');
    child.stdin.write("display `i' * 10\r");
    await waitFor('  3. ');
    child.stdin.write('}\r');
    await waitFor('10\r\n20\r\n');
    await waitFor('. ');
    child.stdin.write('exit\r');
    assert.strictEqual(await exited, 0, seen);
  } finally {
    child.kill('SIGKILL');
  }
});
