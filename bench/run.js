#!/usr/bin/env node
'use strict';

// tarnwell's benchmark suite: builds what it needs, runs every measurement
// once per round (so each figure and its reference are sampled in the same
// stretch of time, whatever else the machine is doing), and prints one
// Markdown table of median (min to max) over the rounds, with the ratio of
// the medians. No figure is asserted; a run fails only when a measurement
// cannot be made or a result is wrong.
//
//   node bench/run.js            full run
//   node bench/run.js --smoke    short run that proves every row works
//
// Environment: TARNWELL_BENCH_ROUNDS (rounds, default 5; 2 with --smoke),
// TARNWELL_JOBS (build parallelism, default 2).
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.join(__dirname, '..');
const SMOKE = process.argv.includes('--smoke');
const ROUNDS = Number(process.env.TARNWELL_BENCH_ROUNDS || (SMOKE ? 2 : 5));
const JOBS = String(process.env.TARNWELL_JOBS || 2);
const BUILD = path.join(ROOT, 'build-bench');
const BENCH_BIN = path.join(BUILD, 'bench');
const ADDON = path.join(ROOT, 'build', 'Release', 'tarnwell.node');
const SCRIPTED = path.join(BUILD, 'engines', 'scripted', 'libtarnwell_scripted.so');
const REFERENCE = path.join(BUILD, 'engines', 'reference', 'libtarnwell_reference.so');
const FIXTURES = path.join(ROOT, 'test', 'fixtures', 'queries');
const POLL_INTERVAL = 0.05; // the request poll thread's period, seconds
// max / min over the rounds beyond which a verdict is marked unsteady.
const UNSTEADY_SPREAD = 5;

// Sizes of the full run, and of the smoke run.
// The sort row (9e) runs on its own dataset of one double variable.
const SORT_OBSERVATIONS = SMOKE ? 1000000 : 10000000;
const SIZES = SMOKE
  ? {
      minTime: 0.01,
      calls: { warmup: 200, syncCalls: 2000, asyncCalls: 100, consoleCalls: 300 },
      stream: { steps: 5, lines: 10000, lineSize: 100, sleepMs: 10 },
      capture: { chunk: 65536, total: 16 << 20 },
      memory: { small: 1000, large: 5000 },
      inflight: { count: 1000 },
      observations: 100000,
      dtaMegabytes: 10,
    }
  : {
      minTime: 0.5,
      calls: { warmup: 2000, syncCalls: 20000, asyncCalls: 1000, consoleCalls: 3000 },
      stream: { steps: 50, lines: 10000, lineSize: 100, sleepMs: 10 },
      capture: { chunk: 65536, total: 64 << 20 },
      memory: { small: 1000, large: 100000 },
      inflight: { count: 10000 },
      observations: 1000000,
      dtaMegabytes: 100,
    };

function log(text) {
  process.stderr.write(`${text}\n`);
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, {
    cwd: ROOT,
    encoding: 'utf8',
    maxBuffer: 64 << 20,
    stdio: ['ignore', 'pipe', 'pipe'],
    ...options,
  });
  if (result.error) throw result.error;
  return result;
}

function mustRun(label, command, args, options) {
  const result = run(command, args, options);
  if (result.status !== 0) {
    throw new Error(`${label} failed (${result.status}):\n${result.stdout}${result.stderr}`);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Build
// ---------------------------------------------------------------------------

function configure(reference) {
  return run('cmake', [
    '-S', ROOT, '-B', BUILD,
    '-DCMAKE_BUILD_TYPE=Release',
    '-DTARNWELL_BUILD_BENCHMARKS=ON',
    '-DTARNWELL_BUILD_ENGINES=ON',
    `-DTARNWELL_BUILD_REFERENCE_ENGINE=${reference ? 'ON' : 'OFF'}`,
  ]);
}

// Returns whether the reference engine's benchmark was built.
function build() {
  if (!fs.existsSync(ADDON)) {
    // The shared addon build is used by several people at once: only
    // through the lock.
    log('building the addon (build/Release) ...');
    mustRun('addon build', 'flock', [
      '/tmp/tarnwell-build.lock',
      path.join(ROOT, 'node_modules', '.bin', 'cmake-js'), 'build', '--parallel', JOBS,
    ]);
  }
  log('building the benchmarks (build-bench) ...');
  let reference = true;
  if (configure(true).status !== 0) {
    reference = false;
    const retry = configure(false);
    if (retry.status !== 0) throw new Error(`configure failed:\n${retry.stdout}${retry.stderr}`);
  }
  mustRun('benchmark build', 'cmake', [
    '--build', BUILD, '--parallel', JOBS, '--target',
    'roundtrip_bench', 'chunking_bench', 'capture_bench', 'parsers_bench',
    'console_driver', 'parked_threads', 'tarnwell_scripted',
  ]);
  if (reference) {
    const result = run('cmake', [
      '--build', BUILD, '--parallel', JOBS, '--target', 'reference_bench', 'dta_bench', 'tarnwell_reference',
    ]);
    reference = result.status === 0;
    if (!reference) log(`reference engine did not build:\n${result.stdout.slice(-2000)}`);
  }
  return reference;
}

// ---------------------------------------------------------------------------
// Measurements: each returns { name: value } for one round.
// ---------------------------------------------------------------------------

// One Google Benchmark executable, one repetition of each benchmark. Times
// are wall-clock seconds per iteration; rates are bytes per wall-clock
// second whichever clock the benchmark itself reports against.
function googleBenchmark(binary, env = {}) {
  const out = path.join(os.tmpdir(), `tarnwell-${binary}-${process.pid}.json`);
  mustRun(binary, path.join(BENCH_BIN, binary), [
    `--benchmark_min_time=${SIZES.minTime}`,
    `--benchmark_out=${out}`,
    '--benchmark_out_format=json',
  ], { env: { ...process.env, ...env } });
  const report = JSON.parse(fs.readFileSync(out, 'utf8'));
  fs.rmSync(out, { force: true });
  const scale = { ns: 1e-9, us: 1e-6, ms: 1e-3, s: 1 };
  const figures = {};
  for (const entry of report.benchmarks) {
    if (entry.run_type !== 'iteration') continue;
    if (entry.error_occurred) throw new Error(`${binary} ${entry.name}: ${entry.error_message}`);
    const realTime = entry.real_time * scale[entry.time_unit];
    const cpuTime = entry.cpu_time * scale[entry.time_unit];
    const name = entry.name.replace(/\/real_time$/, '');
    figures[`${name}.time`] = realTime;
    if (entry.bytes_per_second !== undefined) {
      const bytes = entry.bytes_per_second * (entry.name.endsWith('/real_time') ? realTime : cpuTime);
      figures[`${name}.rate`] = bytes / realTime;
    }
  }
  return figures;
}

function probe(kind, options) {
  const result = mustRun(`probe ${kind}`, process.execPath, [
    '--expose-gc', path.join(__dirname, 'probe.js'), kind,
    JSON.stringify({ engine: SCRIPTED, ...options }),
  ]);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

function parkedThreads(count) {
  const result = mustRun('parked_threads', path.join(BENCH_BIN, 'parked_threads'), [String(count)]);
  return JSON.parse(result.stdout);
}

function measurements(reference) {
  const list = [
    ['roundtrip', () => googleBenchmark('roundtrip_bench')],
    ['calls', () => probe('calls', { driver: path.join(BENCH_BIN, 'console_driver'), ...SIZES.calls })],
    ['capture_cpp', () => googleBenchmark('capture_bench')],
    ['capture', () => probe('capture', SIZES.capture)],
    ['stream', () => probe('stream', SIZES.stream)],
    ['chunking', () => googleBenchmark('chunking_bench')],
    ['parsers', () => googleBenchmark('parsers_bench')],
    ['memory', () => probe('memory', { fixtures: FIXTURES, ...SIZES.memory })],
    ['inflight', () => probe('inflight', SIZES.inflight)],
    ['parked', () => parkedThreads(SIZES.inflight.count)],
  ];
  if (reference) {
    list.push(['reference', () =>
      googleBenchmark('reference_bench', {
        TARNWELL_BENCH_OBS: String(SIZES.observations),
        TARNWELL_BENCH_SORT_OBS: String(SORT_OBSERVATIONS),
      })]);
    list.push(['dta', () =>
      googleBenchmark('dta_bench', { TARNWELL_BENCH_DTA_MB: String(SIZES.dtaMegabytes) })]);
    list.push(['reference_js', () =>
      probe('reference', { engine: REFERENCE, observations: SIZES.observations })]);
  }
  return list;
}

// samples['group.name'] is the list of that figure over the rounds.
function measure(reference) {
  const samples = {};
  for (let round = 1; round <= ROUNDS; round += 1) {
    for (const [group, take] of measurements(reference)) {
      log(`round ${round}/${ROUNDS}: ${group}`);
      for (const [name, value] of Object.entries(take())) {
        (samples[`${group}.${name}`] = samples[`${group}.${name}`] || []).push(value);
      }
    }
  }
  return samples;
}

// ---------------------------------------------------------------------------
// Table
// ---------------------------------------------------------------------------

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function significant(value) {
  if (value === 0) return '0';
  const digits = Math.abs(value) >= 100 ? 0 : Math.abs(value) >= 10 ? 1 : 2;
  return value.toFixed(digits);
}

const UNITS = {
  time: (s) =>
    s >= 1 ? `${significant(s)} s` : s >= 1e-3 ? `${significant(s * 1e3)} ms`
      : s >= 1e-6 ? `${significant(s * 1e6)} us` : `${significant(s * 1e9)} ns`,
  rate: (b) => (b >= 1e9 ? `${significant(b / 1e9)} GB/s` : `${significant(b / 1e6)} MB/s`),
  perSecond: (n) => (n >= 1e6 ? `${significant(n / 1e6)} M/s` : `${significant(n / 1e3)} k/s`),
  bytes: (b) => (b >= 1 << 20 ? `${significant(b / (1 << 20))} MiB` : `${significant(b / 1024)} KiB`),
  count: (n) => String(Math.round(n)),
};

function spread(values, unit) {
  const format = UNITS[unit];
  if (Math.min(...values) === Math.max(...values)) return format(values[0]);
  return `${format(median(values))} (${format(Math.min(...values))} to ${format(Math.max(...values))})`;
}

function rows(samples, reference) {
  const get = (name) => {
    const values = samples[name];
    if (!values) throw new Error(`no samples for ${name}`);
    return values;
  };
  const perSecond = (name) => get(name).map((seconds) => 1 / seconds);
  const constant = (value) => Array(ROUNDS).fill(value);
  const table = [];
  // target: [test on the ratio (and the figure's median), text]
  const add = (id, figure, figureValues, unit, against, againstValues, target) =>
    table.push({ id, figure, figureValues, unit, against, againstValues, target });

  const sync = get('calls.executeSync');
  add('1a', 'executeSync("rc 0") round trip, JS', sync, 'time',
    'StataSO_Execute("rc 0") on the calling thread, C++', get('roundtrip.BM_EngineExecuteDirect.time'));
  add('1a\'', 'executeSync("rc 0") round trip, JS', sync, 'time',
    'engine clear + execute + output copy on the calling thread, C++', get('roundtrip.BM_EngineCommandDirect.time'));
  add('1b', 'executeSync("rc 0") round trip, JS', sync, 'time',
    'mutex + condition variable round trip between two threads, C++', get('roundtrip.BM_MutexCondvarRoundTrip.time'));
  add('1c', 'executeSync("rc 0") round trip, JS', sync, 'time',
    'atomic ping-pong between two threads, C++', get('roundtrip.BM_AtomicPingPong.time'),
    [(ratio) => ratio <= 3, '<= 3x']);
  add('1d', 'executeSync("rc 0") round trip, JS', sync, 'time',
    'SubmitStataCommand("rc 0") round trip, C++ core', get('roundtrip.BM_SubmitStataCommand.time'));
  add('2', 'executeSync("rc 0"), commands per second', sync.map((s) => 1 / s), 'perSecond',
    'console child process over pipes with an end marker, driven from JS', perSecond('calls.console'),
    [(ratio) => ratio >= 20, '>= 20x']);
  add('3', 'execute("rc 0") call to completion event, JS (mean)', get('calls.executeMean'), 'time',
    'executeSync("rc 0") round trip, JS', sync,
    [(ratio, figure) => ratio <= 5 && figure < 5e-3, '<= 5x and < 5 ms']);
  add('3\'', 'execute("rc 0") call to completion event, JS (median; worst in notes)', get('calls.executeMedian'), 'time',
    'executeSync("rc 0") round trip, JS', sync);
  add('3b', 'asynchronous request core (queue, engine thread, completion), C++, no Node', get('roundtrip.BM_ExecuteRequestCore.time'), 'time',
    'start and join one thread, C++', get('roundtrip.BM_ThreadStartJoin.time'));
  const mb = ((SIZES.stream.steps * SIZES.stream.lines * SIZES.stream.lineSize) / 1e6).toFixed(0);
  add('4a', `${mb} MB printed over time, delivered through output events`, get('stream.streamRate'), 'rate',
    'the same command through executeSync', get('stream.syncRate'));
  add('4b', 'output event inter-arrival, median', get('stream.gapMedian'), 'time',
    'poll interval', constant(POLL_INTERVAL));
  add('4c', 'output event inter-arrival, worst', get('stream.gapMax'), 'time',
    'poll interval', constant(POLL_INTERVAL));
  table.push({ id: '4d', check: 'joined output chunks equal the completion output', values: get('stream.equal') });
  const captureMiB = SIZES.capture.total >> 20;
  add('5a', `capture ${captureMiB} MiB end to end from JS (hookbulk 64 KiB + finishDatasetCapture)`, get('capture.captureRate'), 'rate',
    'memcpy of 64 MiB in 64 KiB pieces into touched memory, C++', get('capture_cpp.BM_MemcpyTouched.rate'),
    [(ratio) => ratio >= 0.25, '>= 0.25x']);
  add('5b', 'capture 64 MiB through VozeDatasetWrite + finish, C++ core', get('capture_cpp.BM_CaptureWriteFinish.rate'), 'rate',
    'memcpy of 64 MiB in 64 KiB pieces into touched memory, C++', get('capture_cpp.BM_MemcpyTouched.rate'),
    [(ratio) => ratio >= 0.5, '>= 0.5x']);
  add('5c', `engine making ${captureMiB} MiB of hookbulk bytes, no capture open, from JS`, get('capture.engineRate'), 'rate',
    'memcpy of 64 MiB in 64 KiB pieces into touched memory, C++', get('capture_cpp.BM_MemcpyTouched.rate'));
  add('6a', 'ComputeIncrementalChunk, 1 MiB, no overlap, adversarial (a..ac / a..ab)', get('chunking.BM_ChunkNoOverlapAdversarial.time'), 'time',
    'memcmp of 1 MiB', get('chunking.BM_Memcmp.time'));
  add('6b', 'ComputeIncrementalChunk, 1 MiB, no overlap, random bytes', get('chunking.BM_ChunkNoOverlapRandom.time'), 'time',
    'memcmp of 1 MiB', get('chunking.BM_Memcmp.time'));
  add('6c', 'ComputeIncrementalChunk, 1 MiB grown by 4 KiB (the usual poll)', get('chunking.BM_ChunkGrown.time'), 'time',
    'memcmp of 1 MiB', get('chunking.BM_Memcmp.time'));
  for (const [id, parser, split, text] of [
    ['7a', 'ParseVarMetadata', 'describe', '"describe", 10,000 variables'],
    ['7b', 'ParseDatasetInfo', 'describe', '"describe", 10,000 variables'],
    ['7c', 'ParseSummary', 'summarize', '"summarize", 10,000 variables'],
    ['7d', 'ParseDataRows', 'list', '"list", 10,000 rows x 30 columns'],
    ['7e', 'BuildDataRowsVarList', 'ds', '"ds", 10,000 names'],
    ['7f', 'ParseDataRows', 'strings', '"list" of string columns cut by extents, 20,000 rows'],
    ['7g', 'ParseDataRows', 'strings_x10', '"list" of string columns cut by extents, 200,000 rows'],
    ['7h', 'ParseDataRows', 'short_lines', 'a wide header over 200,000 short lines (row joining)'],
  ]) {
    add(id, `${parser} on ${text}`, get(`parsers.BM_${parser}_${split}.rate`), 'rate',
      'SplitLines of the same text', get(`parsers.BM_SplitLines_${split}.rate`));
  }
  add('7i', 'ParseDataRows on string "list", 200,000 rows', get('parsers.BM_ParseDataRows_strings_x10.rate'), 'rate',
    'the same on 20,000 rows', get('parsers.BM_ParseDataRows_strings.rate'),
    [(ratio) => ratio >= 0.5, '>= 0.5x (linear)']);
  add('8a', `resident memory after ${SIZES.memory.large.toLocaleString('en-US')} mixed commands`, get('memory.large'), 'bytes',
    `after ${SIZES.memory.small.toLocaleString('en-US')}`, get('memory.small'),
    [(ratio) => ratio <= 1.05, '<= 1.05x (no growth)']);
  add('8a\'', `resident memory after ${SIZES.memory.large.toLocaleString('en-US')} mixed commands`, get('memory.large'), 'bytes',
    `after ${(SIZES.memory.large / 2).toLocaleString('en-US')} (growth over the second half)`, get('memory.half'));
  add('8b', `memory per queued execute() (${SIZES.inflight.count.toLocaleString('en-US')} queued behind an await, handles dropped)`, get('inflight.perRequest'), 'bytes',
    'the aim: 1 KiB', constant(1024), [(ratio) => ratio <= 1, '<= 1 KiB']);
  add('8c', `memory per queued execute() with its handle kept`, get('inflight.perRequestKept'), 'bytes',
    'per C++ thread parked on a condition variable (what a request once cost)', get('parked.bytes_per_thread'));
  add('10a', `${SIZES.inflight.count.toLocaleString('en-US')} execute() in flight, commands per second`, get('inflight.batchRate'), 'perSecond',
    'the same commands one after another (each awaited), JS', get('inflight.serialRate'),
    [(ratio) => ratio >= 0.5, '>= 0.5x']);
  add('10b', `threads while ${SIZES.inflight.count.toLocaleString('en-US')} execute() are in flight`, get('inflight.threadsDuring'), 'count',
    'threads before the batch (plus at most 4 allowed)', get('inflight.threadsBefore'),
    [(ratio, figure, reference) => figure <= reference + 4, '<= 4 above']);
  if (reference) {
    add('9', `reference engine summarize, ${SIZES.observations.toLocaleString('en-US')} obs x 10 variables`,
      get('reference.BM_ReferenceSummarize.time'), 'time',
      'one pass over the same doubles (count, sum, sum of squares, min, max), C++', get('reference.BM_SinglePass.time'),
      [(ratio) => ratio <= 1.5, '<= 1.5x']);
    add('9d', `reference engine regress, ${SIZES.observations.toLocaleString('en-US')} obs x 10 regressors`,
      get('reference.BM_ReferenceRegress.time'), 'time',
      'one pass accumulating the cross products of the same 12 columns, C++', get('reference.BM_CrossProducts.time'),
      [(ratio) => ratio <= 5, '<= 5x']);
    add('9f', `reference engine logit, ${SIZES.observations.toLocaleString('en-US')} obs x 10 regressors (the whole fit)`,
      get('reference.BM_ReferenceLogit.time'), 'time',
      'one pass accumulating the cross products of the same 12 columns, C++', get('reference.BM_CrossProducts.time'),
      [(ratio) => ratio <= 10, '<= 10x']);
    add('9g', `reference engine regress, vce(cluster) with 1,000 clusters, ${SIZES.observations.toLocaleString('en-US')} obs x 10`,
      get('reference.BM_ReferenceRegressCluster.time'), 'time',
      'reference engine regress of the same data, C++', get('reference.BM_ReferenceRegress.time'),
      [(ratio) => ratio <= 2, '<= 2x']);
    add('9b', 'getSummary() through the module (run and parse), JS', get('reference_js.getSummary'), 'time',
      'reference engine summarize called directly, C++', get('reference.BM_ReferenceSummarize.time'));
    add('9c', 'executeSync("summarize"), JS', get('reference_js.executeSync'), 'time',
      'reference engine summarize called directly, C++', get('reference.BM_ReferenceSummarize.time'));
    add('9e', `reference engine "sort x" of ${SORT_OBSERVATIONS.toLocaleString('en-US')} doubles, C++`,
      get('reference.BM_ReferenceSort.time'), 'time',
      'std::sort on the same doubles, C++', get('reference.BM_StdSort.time'),
      [(ratio) => ratio <= 2, '<= 2x']);
    add('12a', `reference engine use of a ${SIZES.dtaMegabytes} MB dataset file of doubles`, get('dta.BM_DtaUse.time'), 'time',
      'reading the same file into memory, C++', get('dta.BM_ReadFileBytes.time'),
      [(ratio) => ratio <= 3, '<= 3x']);
    add('12b', `reference engine save of the same ${SIZES.dtaMegabytes} MB of doubles`, get('dta.BM_DtaSave.time'), 'time',
      'writing as many bytes from memory to a new file, C++', get('dta.BM_WriteFileBytes.time'),
      [(ratio) => ratio <= 3, '<= 3x']);
  } else {
    table.push({ id: '9', unavailable: 'n/a (reference engine not built)' });
  }
  return table;
}

function passes(values) {
  return `${values.filter((v) => v === 1).length} of ${values.length} runs`;
}

function machine() {
  const model = (/^model name\s*:\s*(.*)$/m.exec(fs.readFileSync('/proc/cpuinfo', 'utf8')) || [])[1];
  return `${os.cpus().length} x ${model || os.cpus()[0].model}, ` +
    `${(os.totalmem() / (1 << 30)).toFixed(1)} GiB, node ${process.version}, ${os.release()}`;
}

function loadAverage() {
  return os.loadavg().map((value) => value.toFixed(2)).join(' ');
}

function printTable(table, samples, startLoad) {
  const lines = [
    '| # | figure | median (min to max) | reference | median (min to max) | ratio | target |',
    '|---|---|---|---|---|---|---|',
  ];
  const verdicts = [];
  for (const row of table) {
    if (row.unavailable) {
      lines.push(`| ${row.id} | ${row.unavailable} | | | | | |`);
      continue;
    }
    if (row.check) {
      const met = row.values.every((v) => v === 1);
      lines.push(`| ${row.id} | ${row.check} | ${passes(row.values)} | | | | every run: ${met ? 'met' : 'missed'} |`);
      verdicts.push(`${row.id} ${met ? 'met' : 'missed'}`);
      continue;
    }
    const figure = median(row.figureValues);
    const ratio = figure / median(row.againstValues);
    let target = '';
    // Smoke sizes are too small to say anything about a target: the run
    // reports only what it checked.
    if (row.target && SMOKE) {
      target = `${row.target[1]}: not judged (smoke run)`;
    } else if (row.target) {
      const met = row.target[0](ratio, figure, median(row.againstValues));
      // A spread this wide means the machine, not the code, set the
      // figure in some rounds.
      const unsteady = [row.figureValues, row.againstValues].some(
        (values) => Math.max(...values) > UNSTEADY_SPREAD * Math.min(...values));
      target = `${row.target[1]}: ${met ? 'met' : 'missed'}${unsteady ? ' (unsteady)' : ''}`;
      verdicts.push(`${row.id} ${met ? 'met' : 'missed'}${unsteady ? ' (unsteady)' : ''}`);
    }
    lines.push(`| ${row.id} | ${row.figure} | ${spread(row.figureValues, row.unit)} | ${row.against} | ` +
      `${spread(row.againstValues, row.unit)} | ${significant(ratio)}x | ${target} |`);
  }
  const equal = samples['stream.equal'];
  const correct = samples['capture.correct'];
  process.stdout.write(`${lines.join('\n')}\n\n`);
  const notes = [
    `rounds: ${ROUNDS}${SMOKE ? ' (smoke sizes)' : ''}; ratio = median of figure / median of reference; ` +
      `unsteady = max over min above ${UNSTEADY_SPREAD} for the figure or its reference`,
    `execute("rc 0") worst single latency: ${spread(samples['calls.executeMax'], 'time')}`,
    `stream: ${spread(samples['stream.events'], 'count')} output events per run; first event after ${spread(samples['stream.firstEvent'], 'time')}; ` +
      `last output event to completion ${spread(samples['stream.lastToDone'], 'time')}`,
    `captured bytes checked: ${passes(correct)}`,
    `machine: ${machine()}; load average (1, 5, 15 min) at start ${startLoad}, at end ${loadAverage()}`,
    SMOKE
      ? `smoke run checked: every row measured; joined output chunks equal the completion output in ${passes(equal)}; ` +
        `captured bytes correct in ${passes(correct)}; targets are judged by the full run only`
      : `targets: ${verdicts.join(', ')}`,
  ];
  process.stdout.write(`${notes.map((note) => `- ${note}`).join('\n')}\n`);
  if (!equal.every((v) => v === 1) || !correct.every((v) => v === 1)) {
    throw new Error('streamed chunks or captured bytes were wrong');
  }
}

function main() {
  const start = Date.now();
  const reference = build();
  if (!reference) log('reference engine not built: row 9 is n/a');
  const startLoad = loadAverage();
  const samples = measure(reference);
  printTable(rows(samples, reference), samples, startLoad);
  // The pool and job-queue rows start engine processes and a Redis server:
  // their own script, their own table.
  const servers = mustRun('server benchmarks', process.execPath,
    [path.join(__dirname, 'servers.js'), ...(SMOKE ? ['--smoke'] : [])]);
  process.stdout.write(`\n${servers.stdout}`);
  log(`bench finished in ${((Date.now() - start) / 1000).toFixed(1)} s`);
}

try {
  main();
} catch (error) {
  log(error && error.stack ? error.stack : String(error));
  process.exit(1);
}
