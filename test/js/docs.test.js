'use strict';

// Every fenced JavaScript or TypeScript block of the README and of the
// Markdown files under examples/ runs as printed, in a fresh project that
// depends on the package, against the bundled reference engine, and prints
// what its comments say it prints. A block
// with an import statement runs as an ES module, any other as CommonJS,
// which is what a reader who pastes it into a file gets.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { ROOT } = require('./helpers');
const { hasRedis, startRedis, REDIS_SERVER } = require('./server-helpers');

const FENCE = /^(`{3,}|~{3,})[ \t]*([A-Za-z]*)[^\n]*\n([\s\S]*?)^\1[ \t]*$/gm;
const LANGUAGES = { js: 'js', javascript: 'js', mjs: 'js', cjs: 'js', ts: 'ts', typescript: 'ts', mts: 'ts' };
const SNIPPET_TIMEOUT_MS = 60000;

// [{ file, line, language, code }] for every JavaScript or TypeScript block.
function snippets(file) {
  const text = fs.readFileSync(file, 'utf8');
  const found = [];
  for (const match of text.matchAll(FENCE)) {
    const language = LANGUAGES[match[2].toLowerCase()];
    if (!language) continue;
    const line = text.slice(0, match.index).split('\n').length;
    found.push({ file: path.relative(ROOT, file), line, language, code: match[3] });
  }
  return found;
}

function markdownFiles() {
  const files = [path.join(ROOT, 'README.md')];
  const walk = (dir) => {
    if (!fs.existsSync(dir)) return;
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.name.endsWith('.md')) files.push(full);
    }
  };
  walk(path.join(ROOT, 'examples'));
  return files;
}

const isModule = (code) => /^\s*(import\s[^(]|export\s)/m.test(code);
// A block that names this variable needs a Redis server: the suite starts
// one on a loopback port and passes its URL.
const needsRedis = (code) => code.includes('TARNWELL_REDIS_URL');

// A comment after a console.log that shows a value ("5\n", 0.10… [ 'a' ])
// states what the line prints: each argument as a string literal (JSON) or
// as util.inspect shows it, joined by blanks; … stands for any characters
// of one value.
const PRINTED_COMMENT = /console\.log\(.*\)\s*;\s*\/\/\s*(["'\d[{-].*?)\s*$/;

function printedClaims(code) {
  const claims = [];
  code.split('\n').forEach((line, i) => {
    const match = PRINTED_COMMENT.exec(line);
    if (match) claims.push({ line: i + 1, text: match[1] });
  });
  return claims;
}

function claimMatches(claim, printed) {
  const pattern = claim.split('…').map((part) => part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('\\S*');
  return new RegExp(`^${pattern}$`).test(printed);
}

// Loaded before each snippet: records what each console.log line printed,
// by the snippet's line, into the file TARNWELL_DOCS_PRINTED names.
const RECORDER = `
const fs = require('fs');
const util = require('util');
const file = process.env.TARNWELL_DOCS_PRINTED;
const log = console.log;
console.log = (...args) => {
  const frame = (new Error().stack.split('\\n')[2] || '').match(/snippet-\\d+\\.m?js:(\\d+):/);
  if (frame) {
    const text = args.map((arg) => (typeof arg === 'string' ? JSON.stringify(arg) : util.inspect(arg))).join(' ');
    fs.appendFileSync(file, JSON.stringify({ line: Number(frame[1]), text }) + '\\n');
  }
  log(...args);
};
`;

describe('documentation snippets', () => {
  let project;
  let redis = null;
  before(async () => {
    if (hasRedis()) redis = await startRedis();
    project = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-docs-'));
    // A plain project: a .js file is CommonJS, whatever node would guess.
    fs.writeFileSync(path.join(project, 'package.json'), '{"name":"reader","private":true,"type":"commonjs"}\n');
    fs.mkdirSync(path.join(project, 'node_modules'));
    fs.symlinkSync(ROOT, path.join(project, 'node_modules', 'tarnwell'), 'dir');
    fs.writeFileSync(path.join(project, 'recorder.cjs'), RECORDER);
  });
  after(async () => {
    fs.rmSync(project, { recursive: true, force: true });
    if (redis) await redis.stop();
  });

  const all = markdownFiles().flatMap(snippets);
  test('the README has snippets to run', () => {
    assert.ok(all.some((snippet) => snippet.file === 'README.md'));
  });

  for (const snippet of all) {
    const skip = needsRedis(snippet.code) && !hasRedis() ? `${REDIS_SERVER} is not installed; this block needs Redis` : false;
    test(`${snippet.file}, line ${snippet.line}: runs as printed`, { skip }, () => {
      let code = snippet.code;
      if (snippet.language === 'ts') {
        const ts = require('typescript');
        code = ts.transpileModule(code, {
          compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
        }).outputText;
      }
      const name = `snippet-${snippet.line}.${isModule(snippet.code) ? 'mjs' : 'js'}`;
      fs.writeFileSync(path.join(project, name), code);
      const printedFile = path.join(project, `printed-${snippet.line}.jsonl`);
      const env = { ...process.env, TARNWELL_DOCS_PRINTED: printedFile };
      for (const key of Object.keys(env)) if (/^npm_/i.test(key)) delete env[key];
      if (redis) env.TARNWELL_REDIS_URL = redis.url;
      const result = spawnSync(process.execPath, ['--require', './recorder.cjs', name], {
        cwd: project, env, encoding: 'utf8', timeout: SNIPPET_TIMEOUT_MS,
      });
      assert.strictEqual(result.status, 0,
        `${snippet.file}, line ${snippet.line} exited with ${result.status} (${result.signal || 'no signal'})\n` +
          `${snippet.code}\n--- stdout\n${result.stdout}\n--- stderr\n${result.stderr}`);
      assert.strictEqual(result.stderr, '', `${snippet.file}, line ${snippet.line} wrote to stderr`);
      // TypeScript keeps the lines of its source, so a claim's line is the
      // line of the run file.
      const printed = fs.existsSync(printedFile)
        ? fs.readFileSync(printedFile, 'utf8').trim().split('\n').map((text) => JSON.parse(text))
        : [];
      for (const claim of printedClaims(snippet.code)) {
        const where = `${snippet.file}, line ${snippet.line + claim.line}`;
        const shown = printed.filter((entry) => entry.line === claim.line).map((entry) => entry.text);
        assert.ok(shown.length > 0, `${where}: the line printed nothing`);
        assert.ok(shown.every((text) => claimMatches(claim.text, text)), `${where} says ${claim.text}, prints ${shown.join(' | ')}`);
      }
    });
  }
});
