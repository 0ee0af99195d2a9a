#!/usr/bin/env node
'use strict';

// The test runner behind `npm test` and `npm run test:deep`.
//
//   node scripts/test.js          every suite that checks behaviour: the
//                                 plain build, the C++ suites through CTest,
//                                 the JavaScript suites (test/js/*.test.js)
//                                 and the short stress run
//   node scripts/test.js --deep   the slow checks: C++ suites under
//                                 AddressSanitizer+UBSan and ThreadSanitizer,
//                                 the JavaScript suites against a sanitized
//                                 addon, the lock-check build, bounded fuzz
//                                 runs and the benchmark smoke run
//
// Each stage's output is kept and printed only when the stage fails, so a
// passing run is one line a stage. The last line is always
// "N passed, N failed": a CTest test and a JavaScript test count one each,
// any other stage counts one.
//
// Environment: TARNWELL_TEST_QUICK=1 leaves the stress run out of the plain
// run; TARNWELL_FUZZ_SECONDS (default 20) bounds each fuzz target;
// TARNWELL_JOBS (default 2) is the build parallelism.
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const { TEST_BUILD_FLAGS } = require('./install');
const DEEP = process.argv.includes('--deep');
const QUICK = process.env.TARNWELL_TEST_QUICK === '1';
const FUZZ_SECONDS = Number(process.env.TARNWELL_FUZZ_SECONDS || 20);
const JOBS = String(process.env.TARNWELL_JOBS || 2);
// A stage that runs this long is stuck; it fails instead of hanging CI.
const STAGE_TIMEOUT_MS = 30 * 60 * 1000;
const JS_TEST_FILE = /\.test\.(c|m)?js$/;

const totals = { passed: 0, failed: 0 };
const failedStages = [];
const started = Date.now();

function seconds(since) {
  return `${((Date.now() - since) / 1000).toFixed(1)} s`;
}

// The last `count` lines of `text`, or all of it.
function tail(text, count) {
  const lines = text.split('\n');
  if (!count || lines.length <= count) return text;
  return `[${lines.length - count} earlier lines left out]\n${lines.slice(-count).join('\n')}`;
}

// Runs one stage with its output captured. `count(result)` turns its output
// into { passed, failed }; without it the stage counts one either way, but a
// build step (`build: true`) counts only when it fails.
// `report(result)` picks what to print of a failed stage (all by default).
function stage(label, command, args, options = {}) {
  const begun = Date.now();
  process.stdout.write(`${label} ... `);
  const result = spawnSync(command, args, {
    cwd: ROOT,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    maxBuffer: 1 << 30,
    timeout: STAGE_TIMEOUT_MS,
    env: { ...process.env, ...(options.env || {}) },
  });
  result.text = `${result.stdout || ''}${result.stderr ? `\n${result.stderr}` : ''}`;
  const ok = result.status === 0;
  let counted = ok ? { passed: options.build ? 0 : 1, failed: 0 } : { passed: 0, failed: 1 };
  if (options.count) {
    const parsed = options.count(result);
    if (parsed) counted = { passed: parsed.passed, failed: Math.max(parsed.failed, ok ? 0 : 1) };
  }
  totals.passed += counted.passed;
  totals.failed += counted.failed;
  const tally = options.count ? ` (${counted.passed} passed, ${counted.failed} failed)` : '';
  if (ok && counted.failed === 0) {
    process.stdout.write(`ok${tally}, ${seconds(begun)}\n`);
    const summary = options.summary && options.summary(result);
    if (summary) process.stdout.write(`  ${summary}\n`);
    return true;
  }
  failedStages.push(label);
  const why = result.error ? result.error.message : result.signal ? `signal ${result.signal}` : `exit ${result.status}`;
  process.stdout.write(`FAILED${tally} (${why}), ${seconds(begun)}\n`);
  process.stdout.write(`----- ${label}: ${command} ${args.join(' ')}\n`);
  const shown = options.report ? options.report(result) : result.text;
  process.stdout.write(`${shown.replace(/\s+$/, '')}\n----- end of ${label}\n`);
  return false;
}

// CTest's own tally, and its output without the lines of passing tests.
function ctestCount(result) {
  const summary = /(\d+)% tests passed, (\d+) tests? failed out of (\d+)/.exec(result.stdout || '');
  if (!summary) return null;
  return { passed: Number(summary[3]) - Number(summary[2]), failed: Number(summary[2]) };
}
function ctestReport(result) {
  return result.text
    .split('\n')
    .filter((line) => !/^\s*Start +\d+:/.test(line) && !/Test +#\d+: .*\s+Passed\s/.test(line))
    .join('\n');
}

function ctest(label, buildDir, extra = [], env = {}) {
  return stage(label, 'ctest', [
    '--test-dir', buildDir, '--output-on-failure', '--timeout', '600', '--parallel', JOBS, ...extra,
  ], { count: ctestCount, report: ctestReport, env });
}

// The JavaScript suites report TAP on standard output, for the tally, and
// node's `spec` reporter's failure section into a file, for the report.
function tapCount(result) {
  const pass = /^# pass (\d+)/m.exec(result.stdout || '');
  const fail = /^# fail (\d+)/m.exec(result.stdout || '');
  if (!pass || !fail) return null;
  return { passed: Number(pass[1]), failed: Number(fail[1]) };
}
function failureSection(specFile) {
  return (result) => {
    let spec = '';
    try {
      spec = fs.readFileSync(specFile, 'utf8');
    } catch (error) {
      // No spec output: the run died early; its own output says why.
    }
    const at = spec.search(/^\S* ?failing tests:$/m);
    if (at >= 0) return `${spec.slice(at)}\n${tail(result.stderr || '', 40)}`;
    return tail(result.text, 200);
  };
}

// test/js/*.test.js, test/js/*.test.mjs and test/js/*.test.cjs, by name.
function jsTestFiles() {
  const dir = path.join(ROOT, 'test', 'js');
  return fs.readdirSync(dir).filter((name) => JS_TEST_FILE.test(name)).sort().map((name) => path.join('test', 'js', name));
}

function jsSuites(label, runner, extraEnv = {}) {
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-test-'));
  const specFile = path.join(scratch, 'spec.txt');
  const reporters = ['--test-reporter=tap', '--test-reporter-destination=stdout',
    '--test-reporter=spec', `--test-reporter-destination=${specFile}`];
  try {
    return runner(reporters, { count: tapCount, report: failureSection(specFile), env: extraEnv });
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

function cmake(buildDir, definitions, targets) {
  return stage(`configure ${buildDir}`, 'cmake', ['-S', '.', '-B', buildDir, ...definitions.map((d) => `-D${d}`)],
    { build: true }) &&
    stage(`build ${buildDir}`, 'cmake', [
      '--build', buildDir, '--parallel', JOBS, ...(targets ? ['--target', ...targets] : []),
    ], { build: true });
}

function plainStages() {
  // The addon, the engines and the C++ suites, in the build folder npm uses.
  // A checkout's install built them already with the same flags, so this
  // finds the build up to date.
  const cmakeJs = path.join(ROOT, 'node_modules', '.bin', 'cmake-js');
  if (!stage('configure build', cmakeJs, ['configure', ...TEST_BUILD_FLAGS], { build: true }) ||
      !stage('build build', cmakeJs, ['build', '--parallel', JOBS], { build: true })) {
    return;
  }
  ctest('C++ suites (CTest)', 'build');
  // Two files at a time: the package suite spends most of its time waiting
  // on npm and the TypeScript compiler, the others on child processes. A
  // test without a limit of its own fails after five minutes rather than
  // hang the run on a lost event.
  jsSuites('JavaScript suites', (reporters, options) =>
    stage('JavaScript suites (test/js)', process.execPath, [
      '--test', `--test-concurrency=${JOBS}`, '--test-timeout=300000', ...reporters, ...jsTestFiles(),
    ], options));
  if (!QUICK) stage('stress (short run)', process.execPath, ['scripts/stress.js', '--smoke']);
}

function deepStages() {
  const clang = ['CMAKE_C_COMPILER=clang', 'CMAKE_CXX_COMPILER=clang++'];
  const noAddon = ['TARNWELL_BUILD_TESTS=ON', 'CMAKE_BUILD_TYPE=RelWithDebInfo'];

  if (cmake('build-ci-asan', [...clang, ...noAddon, 'TARNWELL_SANITIZE=address'])) {
    ctest('C++ suites, ASan+UBSan', 'build-ci-asan', [], {
      ASAN_OPTIONS: 'detect_leaks=1', UBSAN_OPTIONS: 'print_stacktrace=1',
    });
  }
  if (cmake('build-ci-tsan', [...clang, ...noAddon, 'TARNWELL_SANITIZE=thread'])) {
    ctest('C++ suites, TSan', 'build-ci-tsan', ['-R', '^(Session|Request|Queue|Capture|Scripted)'], {
      TSAN_OPTIONS: 'halt_on_error=1 second_deadlock_stack=1',
    });
  }
  // The JavaScript suites and the stress smoke run against an addon built
  // with AddressSanitizer and UndefinedBehaviorSanitizer.
  jsSuites('JavaScript suites, sanitized addon', (reporters, options) =>
    stage('JavaScript suites, sanitized addon', 'sh', ['scripts/asan-js.sh', ...reporters, ...jsTestFiles()], {
      ...options, env: { TARNWELL_JOBS: JOBS },
    }));

  // A field read without its lock, or a lock taken out of order, fails here,
  // over the core and the handlers; tarnwell_lock_order_bites proves that a
  // case with two locks out of order is rejected.
  if (cmake('build-ci-lockcheck', [...clang, 'TARNWELL_THREAD_SAFETY=ON'],
    ['tarnwell_core', 'tarnwell_handlers_lockcheck', 'tarnwell_lock_order_bites'])) totals.passed += 1;

  if (fs.existsSync(path.join(ROOT, 'fuzz', 'CMakeLists.txt')) &&
      cmake('build-ci-fuzz', [...clang, 'TARNWELL_BUILD_FUZZERS=ON', 'TARNWELL_BUILD_REFERENCE_ENGINE=ON'])) {
    const fuzzDir = path.join(ROOT, 'build-ci-fuzz', 'fuzz');
    for (const target of fs.readdirSync(fuzzDir).filter((name) => name.endsWith('_fuzz')).sort()) {
      const corpus = path.join(ROOT, 'fuzz', 'corpus', target);
      const scratch = fs.mkdtempSync(path.join(os.tmpdir(), `${target}-`));
      const args = [`-max_total_time=${FUZZ_SECONDS}`, '-print_final_stats=1', scratch];
      // A target whose seeds are made at run time has a `<target>_seeds`
      // program beside it that writes them into the scratch corpus.
      const seeds = path.join(fuzzDir, `${target}_seeds`);
      if (fs.existsSync(seeds)) stage(`seeds ${target}`, seeds, [scratch]);
      if (fs.existsSync(corpus)) args.push(corpus);
      // A finding is at the end of libFuzzer's output, after its progress lines.
      stage(`fuzz ${target} (${FUZZ_SECONDS} s)`, path.join(fuzzDir, target), args, {
        report: (result) => tail(result.text, 150),
      });
      fs.rmSync(scratch, { recursive: true, force: true });
    }
  }

  if (fs.existsSync(path.join(ROOT, 'bench', 'run.js'))) {
    // Smoke sizes judge no target; the run's own line says what it checked.
    stage('bench smoke run', process.execPath, ['bench/run.js', '--smoke'], {
      summary: (result) => (/^- (smoke run checked: .*)$/m.exec(result.stdout || '') || [])[1],
    });
  }
}

if (DEEP) deepStages();
else plainStages();

if (failedStages.length > 0) console.log(`\nfailed stages: ${failedStages.join(', ')}`);
console.log(`\nfinished in ${seconds(started)}`);
console.log(`${totals.passed} passed, ${totals.failed} failed`);
process.exit(totals.failed === 0 && failedStages.length === 0 ? 0 : 1);
