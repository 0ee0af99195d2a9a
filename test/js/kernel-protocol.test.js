'use strict';

// The kernel's pieces that need no Jupyter client: the wire format, the
// command language's block structure, the kernelspec and the command line.
const { test } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const os = require('os');
const path = require('path');
const zlib = require('zlib');
const { ROOT } = require('./helpers');
const { Signer, decode, encode, MAX_MESSAGE_BYTES } = require('../../lib/kernel/wire');
const { isComplete, splitCell, wordAt } = require('../../lib/kernel/syntax');
const { parseBrowseArguments } = require('../../lib/kernel/engine');
const { escapeHtml } = require('../../lib/kernel/rich');

const CLI = path.join(ROOT, 'bin', 'tarnwell.js');

test('decode checks the signature before anything else and reports what it cannot read', () => {
  const signer = new Signer('secret');
  const header = { msg_id: 'm1', msg_type: 'execute_request', session: 's', username: 'u', date: '', version: '5.3' };
  const good = encode(signer, { identities: [Buffer.from('peer')], header, content: { code: 'display 1' } });
  const message = decode(good, signer);
  assert.deepStrictEqual([message.identities.map(String), message.header, message.content], [['peer'], header, { code: 'display 1' }]);

  const reSigned = (frames) => {
    const at = frames.findIndex((f) => f.toString() === '<IDS|MSG>');
    const copy = frames.slice();
    copy[at + 1] = Buffer.from(signer.sign(copy.slice(at + 2, at + 6)));
    return copy;
  };
  const withContent = (content) => reSigned([...good.slice(0, 6), Buffer.from(content)]);
  const cases = [
    { label: 'a flipped signature byte', frames: good.map((f, i) => (i === 2 ? Buffer.from(f.toString().replace(/^./, (c) => (c === 'a' ? 'b' : 'a'))) : f)), kind: 'signature' },
    { label: 'a short signature', frames: good.map((f, i) => (i === 2 ? f.subarray(0, 10) : f)), kind: 'signature' },
    { label: 'another key', frames: encode(new Signer('other'), { header, content: {} }), kind: 'signature' },
    { label: 'content edited after signing', frames: [...good.slice(0, 6), Buffer.from('{"code":"display 2"}')], kind: 'signature' },
    { label: 'no delimiter', frames: good.slice(0, 1), kind: 'malformed' },
    { label: 'JSON that does not parse', frames: withContent('{not json'), kind: 'malformed', hasHeader: true },
    { label: 'content that is not an object', frames: withContent('[1]'), kind: 'malformed', hasHeader: true },
    { label: 'too large', frames: withContent(JSON.stringify({ code: 'x'.repeat(MAX_MESSAGE_BYTES) })), kind: 'too-large', hasHeader: true },
  ];
  for (const { label, frames, kind, hasHeader } of cases) {
    assert.throws(() => decode(frames, signer), (error) => {
      assert.strictEqual(error.kind, kind, label);
      if (hasHeader) assert.strictEqual(error.header.msg_id, 'm1', label);
      return true;
    }, label);
  }
  // Without a key nothing is signed and nothing is checked.
  const open = new Signer('');
  assert.strictEqual(decode(encode(open, { header, content: {} }), open).header.msg_id, 'm1');
  assert.throws(() => new Signer('k', 'hmac-md5'), /unsupported signature scheme/);
  assert.strictEqual(
    signer.sign([Buffer.from('a'), Buffer.from('b')]),
    crypto.createHmac('sha256', 'secret').update('ab').digest('hex')
  );
});

test('is_complete and the cell splitter follow braces, strings, comments and continuations', () => {
  const cases = [
    ['display 1', 'complete'],
    ['forvalues i = 1/3 {', 'incomplete', '    '],
    ['foreach v of varlist * {\n  if 1 {', 'incomplete', '        '],
    ['forvalues i = 1/3 {\n  display `i\'\n}', 'complete'],
    ['display "{"', 'complete'],
    ['display `"{"\'', 'complete'],
    ['display 1 // {', 'complete'],
    ['* a comment {', 'complete'],
    ['display 1 /* {\n */', 'complete'],
    ['display 1 /* open', 'incomplete', ''],
    ['display 1 + ///', 'incomplete', ''],
    ['display 1 + /// trailing words\n 2', 'complete'],
    ['}', 'invalid'],
    ['%browse if x == "{" {', 'complete'],
    ['', 'complete'],
  ];
  for (const [code, status, indent] of cases) {
    const expected = indent === undefined ? { status } : { status, indent };
    assert.deepStrictEqual(isComplete(code), expected, JSON.stringify(code));
  }

  assert.deepStrictEqual(splitCell('use households\n%browse in 1/3\n\ndisplay 1\n  %summary income'), [
    { kind: 'code', code: 'use households' },
    { kind: 'magic', name: 'browse', args: 'in 1/3' },
    { kind: 'code', code: '\ndisplay 1' },
    { kind: 'magic', name: 'summary', args: 'income' },
  ]);
  // Inside a block or a continued line a % is the engine's.
  assert.deepStrictEqual(splitCell('if 1 {\n%browse\n}\ndisplay 1 ///\n%2'), [
    { kind: 'code', code: 'if 1 {\n%browse\n}\ndisplay 1 ///\n%2' },
  ]);
});

test('the word at the cursor and its kind; cursor positions count code points', () => {
  const cases = [
    ['summarize inc', undefined, { word: 'inc', kind: 'variable', start: 10, end: 13 }],
    ['su', undefined, { word: 'su', kind: 'command', start: 0, end: 2 }],
    ['quietly su', undefined, { word: 'su', kind: 'command', start: 8, end: 10 }],
    ['cap qui su', undefined, { word: 'su', kind: 'command', start: 8, end: 10 }],
    ['q su', undefined, { word: 'su', kind: 'variable', start: 2, end: 4 }],
    ['by region: su', undefined, { word: 'su', kind: 'command', start: 11, end: 13 }],
    ['display `n', undefined, { word: 'n', kind: 'local', start: 9, end: 10 }],
    ['display ${ho', undefined, { word: 'ho', kind: 'global', start: 10, end: 12 }],
    ['%bro', undefined, { word: 'bro', kind: 'magic', start: 1, end: 4 }],
    ['display "😀" inc', 15, { word: 'inc', kind: 'variable', start: 12, end: 15 }],
    ['list income size', 7, { word: 'in', kind: 'variable', start: 5, end: 7 }],
  ];
  for (const [code, cursor, expected] of cases) {
    const at = cursor === undefined ? Array.from(code).length : cursor;
    assert.deepStrictEqual(wordAt(code, at, { prefixes: ['quietly', 'capture', 'noisily'] }), expected, code);
  }
  assert.strictEqual(wordAt('list income size', 7, { wholeWord: true }).word, 'income');
});

test('%browse arguments and HTML escaping', () => {
  const cases = [
    ['', { varList: '_all', condition: null, range: null }],
    ['hhid town in 1/5', { varList: 'hhid town', condition: null, range: '1/5' }],
    ['hhid if town == "in x" in -3/l', { varList: 'hhid', condition: 'town == "in x"', range: '-3/l' }],
    ['if size > 7', { varList: '_all', condition: 'size > 7', range: null }],
  ];
  for (const [args, expected] of cases) assert.deepStrictEqual(parseBrowseArguments(args), expected, args);
  assert.strictEqual(escapeHtml(`<script>"a" & 'b'</script>`), '&lt;script&gt;&quot;a&quot; &amp; &#39;b&#39;&lt;/script&gt;');
});

test('kernel install writes the kernelspec where Jupyter looks; usage errors exit 2', () => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-kernelspec-'));
  try {
    const env = { ...process.env, HOME: home, JUPYTER_DATA_DIR: '', XDG_DATA_HOME: '' };
    const cases = [
      { args: ['--user'], env, dir: path.join(home, '.local', 'share', 'jupyter', 'kernels', 'tarnwell') },
      { args: ['--user'], env: { ...env, JUPYTER_DATA_DIR: path.join(home, 'jd') }, dir: path.join(home, 'jd', 'kernels', 'tarnwell') },
      {
        args: ['--prefix', path.join(home, 'env'), '--library', 'engines/libx.so', '--sysdir', 'sys'],
        env,
        dir: path.join(home, 'env', 'share', 'jupyter', 'kernels', 'tarnwell'),
        extra: ['--library', path.join(home, 'engines', 'libx.so'), '--sysdir', path.join(home, 'sys')],
      },
    ];
    for (const { args, env: caseEnv, dir, extra = [] } of cases) {
      const result = spawnSync(process.execPath, [CLI, 'kernel', 'install', ...args], { cwd: home, env: caseEnv, encoding: 'utf8' });
      assert.strictEqual(result.status, 0, result.stderr);
      assert.strictEqual(result.stdout, `Installed the Jupyter kernelspec tarnwell in ${dir}\n`);
      const spec = JSON.parse(fs.readFileSync(path.join(dir, 'kernel.json'), 'utf8'));
      assert.deepStrictEqual(spec.argv, [process.execPath, CLI, 'kernel', '-f', '{connection_file}', ...extra]);
      assert.strictEqual(spec.language, 'stata');
      assert.strictEqual(spec.interrupt_mode, 'message');
      // The logos Jupyter shows: PNGs of the named sizes (read back with
      // zlib's own inflate, so a broken image fails here).
      for (const size of [32, 64]) {
        const png = fs.readFileSync(path.join(dir, `logo-${size}x${size}.png`));
        assert.deepStrictEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
        assert.deepStrictEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size]);
        const idat = png.indexOf('IDAT');
        const pixels = zlib.inflateSync(png.subarray(idat + 4, idat + 4 + png.readUInt32BE(idat - 4)));
        assert.strictEqual(pixels.length, size * (1 + 4 * size));
      }
    }

    const connection = path.join(home, 'connection.json');
    fs.writeFileSync(connection, JSON.stringify({ shell_port: 1, iopub_port: 2, stdin_port: 3, control_port: 4, hb_port: 5, key: '' }));
    // A preload that makes zeromq look uninstalled, as --omit=optional leaves it.
    const hide = path.join(home, 'no-zeromq.js');
    fs.writeFileSync(hide, `const Module = require('module');
const resolve = Module._resolveFilename;
Module._resolveFilename = function (request, ...rest) {
  if (request === 'zeromq') { const e = new Error("Cannot find module 'zeromq'"); e.code = 'MODULE_NOT_FOUND'; throw e; }
  return resolve.call(this, request, ...rest);
};\n`);
    const failures = [
      { args: ['kernel', 'install', '--user', '--prefix', home], stderr: /give --user or --prefix, not both/ },
      { args: ['kernel', '--frobnicate'], stderr: /unknown kernel option --frobnicate/ },
      { args: ['kernel'], stderr: /the kernel needs -f CONNECTION_FILE/ },
      { args: ['kernel', '-f', path.join(home, 'nonexistent.json')], stderr: /cannot read connection file/ },
      { node: ['-r', hide], args: ['kernel', '-f', connection], stderr: /needs the zeromq package.*npm install zeromq@6/ },
    ];
    for (const { node = [], args, stderr } of failures) {
      const result = spawnSync(process.execPath, [...node, CLI, ...args], { cwd: home, env, encoding: 'utf8' });
      assert.strictEqual(result.status, 2, `${args.join(' ')}: ${result.stderr}`);
      assert.match(result.stderr, stderr);
    }
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
