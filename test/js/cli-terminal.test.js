'use strict';

// The command line as a terminal user meets it: Tab completion, the history
// file, `help` at the prompt, and Ctrl-C through `npx` and through the bin
// link of an installed package.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { ROOT, startWatched } = require('./helpers');
const { Interactive } = require('../../lib/interactive');
const { readHelpListing } = require('../../lib/interactive/methods/commands');
const { HistoryFile, historyPath } = require('../../lib/cli/history');
const { SourceLines } = require('../../lib/interactive/source-lines');

const CLI = path.join(ROOT, 'bin', 'tarnwell.js');
const LIMIT = { timeout: 120000 };

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tarnwell-${prefix}-`));
}

// The environment without npm's own variables, so a nested npm takes no
// flags of an outer `npm test`.
function plainEnv(extra = {}) {
  const env = {};
  for (const [key, value] of Object.entries({ ...process.env, ...extra })) {
    if (!/^npm_/i.test(key)) env[key] = value;
  }
  return env;
}

describe('following a command file through the echo', () => {
  // The reference engine's echo: ". cmd" first, "\n. cmd" for later ones.
  const file = ['display 1', '', '* note', 'display 1', '  summarize x  ', 'frobnicate'];
  const echoed = '. display 1\n1\n\n. * note\n\n. display 1\n1\n\n. summarize x\n\nbad\nr(111);\n';
  const plain = '1\n1\n\nbad\nr(111);\n';

  test('the echo is taken out, the output is kept, and the last command is named by its line', () => {
    // [chunks, keepEcho, printed]
    const cases = [
      [[echoed], false, plain],
      [echoed.split(''), false, plain],
      [[echoed.slice(0, 17), echoed.slice(17, 40), echoed.slice(40)], false, plain],
      [[echoed], true, echoed],
      [echoed.split(''), true, echoed],
    ];
    for (const [chunks, keepEcho, printed] of cases) {
      const source = new SourceLines(file, { keepEcho });
      const out = chunks.map((chunk) => source.push(chunk)).join('') + source.end();
      const label = `${chunks.length} chunks, keepEcho ${keepEcho}`;
      assert.strictEqual(out, printed, label);
      assert.strictEqual(source.line, 5, label);
      assert.strictEqual(source.commandOutput, '\nbad\nr(111);\n', label);
    }
  });

  test('a line that cannot be an echo streams before its end arrives', () => {
    const source = new SourceLines(['display 1'], {});
    assert.strictEqual(source.push('. display 1\nprogress'), 'progress');
    assert.strictEqual(source.push(' ...'), ' ...');
    assert.strictEqual(source.push('. done\n. d'), '. done\n');
    assert.strictEqual(source.end(), '. d');
  });
});

describe('completion and history, without a terminal', () => {
  // The core with the engine's answers stood in for: its help listing,
  // its variables, and a folder of files.
  function coreWith({ listing, variables, pages }) {
    const core = new Interactive(null);
    const asked = { help: 0, variables: 0 };
    core.helpListing = () => (asked.help++, readHelpListing(listing));
    core.helpPage = (name) => pages(name);
    core.variableNames = () => (asked.variables++, variables);
    return { core, asked };
  }
  // The layout the reference engine prints today, names several to a line.
  const COLUMNS = 'The reference engine supports these commands:\n' +
    '  append       bysort       regress      rename       replace      reshape\n' +
    '  restore      sort         summarize    use\n' +
    'and the prefixes quietly, capture and noisily.\n';
  // The layout by area, a description beside each name.
  const AREAS = 'Commands of the reference engine, by area:\n' +
    'Data\n  use          load a dataset\n  rename       rename a variable\n  replace      change values\n' +
    '  reshape      wide to long\n  restore      return to preserved data\n' +
    'Statistics\n  regress      linear regression\n  summarize    summary statistics\n' +
    '\nPrefixes: quietly, capture, noisily, by/bysort.\n';
  // Pages with a Syntax section, which says where a file name goes.
  const SYNTAX = { use: 'filename [, clear]', save: '[filename] [, replace]', do: 'filename', regress: 'depvar [indepvars]' };
  const withSyntax = (name) => `${name} -- a command\n\nSyntax\n    ${name} ${SYNTAX[name] || 'varlist'}\n\nOptions\n    none\n`;
  const withoutSyntax = (name) => `${name} is supported by the reference engine.\n`;

  test('the engine\'s help is read in both layouts: every name, the prefixes', () => {
    const columns = readHelpListing(COLUMNS);
    assert.deepStrictEqual(columns.commands.map((c) => c.name),
      ['append', 'bysort', 'regress', 'rename', 'replace', 'reshape', 'restore', 'sort', 'summarize', 'use']);
    assert.deepStrictEqual(columns.prefixes, ['quietly', 'capture', 'noisily']);
    const areas = readHelpListing(AREAS);
    assert.deepStrictEqual(areas.commands.map((c) => [c.name, c.area]), [
      ['use', 'Data'], ['rename', 'Data'], ['replace', 'Data'], ['reshape', 'Data'], ['restore', 'Data'],
      ['regress', 'Statistics'], ['summarize', 'Statistics'],
    ]);
    assert.strictEqual(areas.commands[0].description, 'load a dataset');
    assert.deepStrictEqual(areas.prefixes, ['quietly', 'capture', 'noisily', 'by', 'bysort']);
  });

  test('commands complete where a command starts, files where a file is due, variables elsewhere', () => {
    const dir = tempDir('complete');
    try {
      fs.writeFileSync(path.join(dir, 'households.dta'), '');
      fs.writeFileSync(path.join(dir, 'prices.csv'), '');
      fs.writeFileSync(path.join(dir, '.hidden.dta'), '');
      fs.mkdirSync(path.join(dir, 'hold'));
      fs.writeFileSync(path.join(dir, 'hold', 'inner.do'), '');
      for (const [listing, pages] of [[COLUMNS, withoutSyntax], [AREAS, withSyntax]]) {
        const { core, asked } = coreWith({ listing, pages, variables: ['income', 'id', 'region', 'size'] });
        const complete = (line) => core.completeLine(line, { cwd: dir });
        const cases = [
          ['reg', [['regress '], 'reg']],
          ['re', [['regress ', 'rename ', 'replace ', 'reshape ', 'restore '], 're']],
          ['  su', [['summarize '], 'su']],
          ['quietly su', [['summarize '], 'su']],
          ['cap qui reg', [['regress '], 'reg']],
          ['by region: su', [['summarize '], 'su']],
          ['bysort region size: re', [['regress ', 'rename ', 'replace ', 'reshape ', 'restore '], 're']],
          ['summarize inc', [['income'], 'inc']],
          ['regress income i', [['id', 'income'], 'i']],
          ['list income if size>', [['id', 'income', 'region', 'size'], '']],
          ['by re', [['region'], 're']],
          ['help su', [['summarize'], 'su']],
          ['use hou', [['households.dta'], 'hou']],
          ['use ho', [['hold/', 'households.dta'], 'ho']],
          ['quietly use hold/i', [['hold/inner.do'], 'hold/i']],
          ['merge 1:1 id using hou', [['households.dta'], 'hou']],
          ['append using ', [['hold/', 'households.dta', 'prices.csv'], '']],
          ['log using hold/', [['hold/inner.do'], 'hold/']],
          ['import delimited using pr', [['prices.csv'], 'pr']],
          ['export delimited using h', [['hold/', 'households.dta'], 'h']],
          ['do hold/in', [['hold/inner.do'], 'hold/in']],
          ['save h', [['hold/', 'households.dta'], 'h']],
          ['regress i', [['id', 'income'], 'i']],
          ['use .h', [['.hidden.dta'], '.h']],
          ['zz', [[], 'zz']],
        ];
        for (const [line, expected] of cases) assert.deepStrictEqual(complete(line), expected, line);
        assert.ok(asked.help > 0 && asked.variables > 0);
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('a history path that is a link, not a regular file or not the user\'s is refused, and the history is off', () => {
    const dir = tempDir('history-refused');
    try {
      const target = path.join(dir, 'target');
      fs.writeFileSync(target, 'secret\n', { mode: 0o644 });
      fs.chmodSync(target, 0o644);
      fs.symlinkSync(target, path.join(dir, 'link'));
      fs.mkdirSync(path.join(dir, 'folder'));
      const cases = [
        [path.join(dir, 'link'), /link is a symbolic link; the history is off$/],
        [path.join(dir, 'folder'), /folder is not a regular file; the history is off$/],
      ];
      if (process.getuid() === 0) cases.push(['/proc/1/environ', null]);
      else if (fs.existsSync('/etc/hostname')) cases.push(['/etc/hostname', /belongs to another user; the history is off$/]);
      for (const [file, warning] of cases) {
        const warnings = [];
        const history = new HistoryFile(file, { warn: (text) => warnings.push(text) });
        if (warning === null) continue;
        assert.deepStrictEqual(history.load(), [], file);
        history.add('display 1');
        assert.strictEqual(warnings.length, 1, file);
        assert.match(warnings[0], warning);
      }
      assert.strictEqual(fs.readFileSync(target, 'utf8'), 'secret\n');
      assert.strictEqual(fs.statSync(target).mode & 0o777, 0o644);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('the history file is private, newest first, and cut back when it grows', () => {
    const dir = tempDir('history');
    try {
      const file = path.join(dir, 'history');
      const history = new HistoryFile(file, { size: 3 });
      assert.deepStrictEqual(history.load(), []);
      for (const line of ['one', '', 'two', 'three', 'multi\nline', 'four']) history.add(line);
      assert.strictEqual(fs.statSync(file).mode & 0o777, 0o600);
      assert.deepStrictEqual(history.load(), ['four', 'three', 'two']);

      fs.writeFileSync(file, 'a\nb\nc\nd\ne\nf\ng\n', { mode: 0o644 });
      fs.chmodSync(file, 0o644);
      assert.deepStrictEqual(history.load(), ['g', 'f', 'e']);
      assert.strictEqual(fs.statSync(file).mode & 0o777, 0o600);
      assert.strictEqual(fs.readFileSync(file, 'utf8'), 'e\nf\ng\n');

      const warnings = [];
      const blocked = new HistoryFile(path.join(dir, 'missing', 'history'), { warn: (text) => warnings.push(text) });
      blocked.add('one');
      blocked.add('two');
      assert.strictEqual(warnings.length, 1);

      assert.strictEqual(historyPath({ TARNWELL_HISTORY: file }), file);
      assert.strictEqual(historyPath({ TARNWELL_HISTORY: '' }), null);
      assert.strictEqual(historyPath({}), path.join(os.homedir(), '.tarnwell_history'));
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

// util-linux `script` gives the command line a pseudo-terminal.
const hasScript = spawnSync('script', ['--version'], { encoding: 'utf8' }).stdout.includes('util-linux');

describe('the prompt on a terminal', { skip: hasScript ? false : 'needs util-linux script for a pseudo-terminal' }, () => {
  let dir;
  before(() => {
    dir = tempDir('prompt');
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  const prompt = (historyFile, cwd = ROOT) => startWatched('script', ['-qfec', `${process.execPath} ${CLI}`, '/dev/null'], {
    cwd, env: { ...process.env, TARNWELL_HISTORY: historyFile },
  });
  // Types each text, then waits for each of the texts that must follow.
  const converse = async (run, steps) => {
    for (const [typed, ...awaited] of steps) {
      if (typed !== null) run.child.stdin.write(typed);
      for (const text of awaited) await run.waitFor(text);
    }
  };

  test('help, Tab completion and a history kept across sessions', LIMIT, async () => {
    const historyFile = path.join(dir, 'history');
    let run = prompt(historyFile);
    try {
      await converse(run, [
        [null, '. '],
        ['help\r', 'Prompt commands:', `(kept in ${historyFile})`, '. '],
        ['use households\r', '. '],
        // "summ" completes to the command, "inc" to the variable.
        ['summ\t', 'summarize '],
        ['inc\t', 'income'],
        ['\r', 'income |', '. '],
      ]);
      run.child.stdin.write('exit\r');
      assert.strictEqual((await run.exited).code, 0, run.stdout);
    } finally {
      run.child.kill('SIGKILL');
    }
    assert.strictEqual(fs.readFileSync(historyFile, 'utf8'), 'help\nuse households\nsummarize income\nexit\n');
    assert.strictEqual(fs.statSync(historyFile).mode & 0o777, 0o600);

    // A new session recalls the last session's lines with the Up key.
    fs.writeFileSync(historyFile, 'display 6 * 7\nexit\n');
    run = prompt(historyFile);
    try {
      await converse(run, [[null, '. '], ['\x1b[A\x1b[A\r', '42\r\n', '. ']]);
      run.child.stdin.write('\x04');
      assert.strictEqual((await run.exited).code, 0, run.stdout);
    } finally {
      run.child.kill('SIGKILL');
    }
  });

  test('a log records the typed commands; Tab completes every command and file names; a linked history is refused', LIMIT, async () => {
    const dir = tempDir('prompt-log');
    const target = path.join(dir, 'elsewhere');
    fs.writeFileSync(target, 'kept\n', { mode: 0o644 });
    fs.chmodSync(target, 0o644);
    fs.symlinkSync(target, path.join(dir, 'history-link'));
    fs.writeFileSync(path.join(dir, 'survey2026.dta'), '');
    const run = prompt(path.join(dir, 'history-link'), dir);
    try {
      // Keys typed together read as pasted text, in which a Tab is no key:
      // each Tab waits for the line to show what came before it.
      const clearLine = ['\x15', '\x1b[0J. \x1b[3G'];
      await converse(run, [
        [null, 'history-link is a symbolic link; the history is off', '. '],
        ['log using s1, text replace\r', 'opened on:', '. '],
        ['display 6 * 7\r', '42\r\n'],
        ['frobnicate\r', 'r(199);'],
        ['log close\r', 'closed on:', '. '],
        // Every command the engine lists, not only its first column.
        ['reg\t', 'regress '],
        clearLine,
        ['re\t', 're'],
        ['\t', 'regress', 'rename', 'replace', 'reshape', 'restore'],
        clearLine,
        ['quietly use surv\t', 'survey2026.dta'],
      ]);
      run.child.stdin.write('\x15exit\r');
      assert.strictEqual((await run.exited).code, 0, run.stdout);
    } finally {
      run.child.kill('SIGKILL');
    }
    try {
      const log = fs.readFileSync(path.join(dir, 's1.log'), 'utf8');
      for (const part of ['. display 6 * 7\n42\n', '. frobnicate\ncommand frobnicate is unrecognized\nr(199);\n', '. log close\n']) {
        assert.ok(log.includes(part), `${JSON.stringify(part)} in\n${log}`);
      }
      assert.strictEqual(fs.readFileSync(target, 'utf8'), 'kept\n');
      assert.strictEqual(fs.statSync(target).mode & 0o777, 0o644);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});

describe('Ctrl-C through npx and through the bin link', () => {
  let project;
  before(() => {
    project = tempDir('bin');
    fs.writeFileSync(path.join(project, 'package.json'), '{"name":"consumer","version":"1.0.0","private":true}\n');
    fs.mkdirSync(path.join(project, 'node_modules', '.bin'), { recursive: true });
    fs.symlinkSync(ROOT, path.join(project, 'node_modules', 'tarnwell'), 'dir');
    fs.symlinkSync(path.join('..', 'tarnwell', 'bin', 'tarnwell.js'), path.join(project, 'node_modules', '.bin', 'tarnwell'));
  });
  after(() => fs.rmSync(project, { recursive: true, force: true }));

  // A terminal's Ctrl-C goes to the whole foreground process group: each run
  // gets a group of its own, and the signal goes to that group.
  const cases = [
    ['node_modules/.bin/tarnwell', path.join('node_modules', '.bin', 'tarnwell'), []],
    ['npx tarnwell', 'npx', ['--no', '--', 'tarnwell']],
  ];
  // On a terminal the prompt reads Ctrl-C as a key, so npm and its shell
  // never see a signal: the command is broken and the prompt goes on.
  test('npx tarnwell at the prompt: Ctrl-C breaks the command and the prompt goes on', {
    ...LIMIT, skip: hasScript ? false : 'needs util-linux script for a pseudo-terminal',
  }, async () => {
    const run = startWatched('script', ['-qfec', 'npx --no -- tarnwell', '/dev/null'], {
      cwd: project, env: plainEnv({ TARNWELL_HISTORY: '' }),
    });
    try {
      await run.waitFor('. ');
      // The Ctrl-C right behind the line reaches the command it started.
      run.child.stdin.write('sleep 600000\r\x03');
      await run.waitFor('--Break--\r\nr(1);\r\n');
      await run.waitFor('. ');
      run.child.stdin.write('display 41 + 1\r');
      await run.waitFor('42\r\n');
      await run.waitFor('. ');
      run.child.stdin.write('exit\r');
      assert.strictEqual((await run.exited).code, 0, run.stdout);
    } finally {
      run.child.kill('SIGKILL');
    }
  });

  for (const [label, command, prefix] of cases) {
    test(`${label}: the command is broken and the run ends by SIGINT`, LIMIT, async () => {
      const run = startWatched(command, [...prefix, '-e', 'display "started"', '-e', 'sleep 600000'], {
        cwd: project, env: plainEnv(), detached: true,
      });
      try {
        await run.waitFor('started\n');
        process.kill(-run.child.pid, 'SIGINT');
        const { code, signal } = await run.exited;
        assert.deepStrictEqual({ code, signal }, { code: null, signal: 'SIGINT' }, `${run.stdout}\n${run.stderr}`);
        assert.strictEqual(run.stdout, 'started\n--Break--\nr(1);\n');
      } finally {
        try {
          process.kill(-run.child.pid, 'SIGKILL');
        } catch (error) {
          // The group has ended.
        }
      }
    });
  }
});
