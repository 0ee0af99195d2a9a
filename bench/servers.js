#!/usr/bin/env node
'use strict';

// Benchmarks of the server layers, each figure measured beside its
// reference in the same round:
//   S1  a pool of 2 engine processes running a CPU-bound job (regress on
//       200,000 observations) against one engine in this process;
//   S2  pool.run("display 1") round trip against executeSync("display 1"),
//       and against a bare process.send ping-pong with a forked child;
//   S3  a BullMQ job ("display 1") through a local Redis and a worker, round
//       trip median and 99th percentile (needs /usr/bin/redis-server).
// Prints one Markdown table of median (min to max) over the rounds.
//
//   node bench/servers.js [--smoke]
// Environment: TARNWELL_BENCH_ROUNDS (default 3; 1 with --smoke).
const { fork } = require('child_process');
const os = require('os');
const tarnwell = require('..');
const { hasRedis, startRedis } = require('../test/js/server-helpers');

const SMOKE = process.argv.includes('--smoke');
const ROUNDS = Number(process.env.TARNWELL_BENCH_ROUNDS || (SMOKE ? 1 : 5));
const SIZES = SMOKE
  ? { regressJobs: 8, roundTrips: 200, queueJobs: 50 }
  : { regressJobs: 200, roundTrips: 2000, queueJobs: 500 };
const DATASET = 'set obs 200000\ngenerate x = runiform()\ngenerate y = 2*x + rnormal()';
const REGRESS = 'regress y x';

const now = () => Number(process.hrtime.bigint()) / 1e9;

if (process.argv[2] === '--echo-child') {
  process.on('message', (message) => process.send(message));
  return;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function check(result, what) {
  if (result.returnCode !== 0) throw new Error(`${what} failed: ${result.output}`);
}

// Jobs per second of `regressJobs` regressions: the pool runs them two at a
// time, the in-process engine one after another.
async function throughput(pool) {
  let started = now();
  const results = await Promise.all(Array.from({ length: SIZES.regressJobs }, () => pool.run(REGRESS)));
  results.forEach((result) => check(result, 'pool regress'));
  const pooled = SIZES.regressJobs / (now() - started);
  started = now();
  for (let i = 0; i < SIZES.regressJobs; i++) check(tarnwell.executeSync(REGRESS), 'regress');
  const single = SIZES.regressJobs / (now() - started);
  return { pooled, single };
}

// Median seconds of one round trip each way, interleaved so both see the
// same machine.
async function roundTrips(pool, echo) {
  const pooled = [];
  const direct = [];
  const bare = [];
  for (let i = 0; i < SIZES.roundTrips; i++) {
    let started = now();
    check(await pool.run('display 1'), 'pool.run');
    pooled.push(now() - started);
    started = now();
    check(tarnwell.executeSync('display 1'), 'executeSync');
    direct.push(now() - started);
    started = now();
    await new Promise((resolve) => {
      echo.once('message', resolve);
      echo.send({ type: 'call', id: i, method: 'run', args: ['display 1', {}] });
    });
    bare.push(now() - started);
  }
  return { pooled: median(pooled), direct: median(direct), bare: median(bare) };
}

async function queueRoundTrips(redis) {
  const { Queue, QueueEvents } = require('bullmq');
  const connection = { host: '127.0.0.1', port: redis.port };
  const name = `bench-${process.pid}`;
  const worker = await tarnwell.createWorker({ connection: redis.url, queue: name, pool: { size: 1 }, reset: false });
  const queue = new Queue(name, { connection });
  const queueEvents = new QueueEvents(name, { connection });
  try {
    await queueEvents.waitUntilReady();
    const times = [];
    for (let i = 0; i < SIZES.queueJobs; i++) {
      const started = now();
      const result = await tarnwell.submit(queue, { code: 'display 1' }, { queueEvents });
      check(result, 'queued job');
      times.push(now() - started);
    }
    return { median: median(times), p99: percentile(times, 99) };
  } finally {
    await queueEvents.close();
    await queue.close();
    await worker.close();
  }
}

function cell(values, unit) {
  const format = (value) => {
    if (unit === 'us') return `${(value * 1e6).toPrecision(3)} us`;
    if (unit === 'ms') return `${(value * 1e3).toPrecision(3)} ms`;
    return `${value.toPrecision(3)} jobs/s`;
  };
  return `${format(median(values))} (${format(Math.min(...values))} to ${format(Math.max(...values))})`;
}

async function main() {
  const startLoad = os.loadavg().map((value) => value.toFixed(2)).join(' ');
  tarnwell.initSession(tarnwell.referenceEnginePath, false);
  check(tarnwell.executeSync(DATASET), 'dataset');
  const pool = tarnwell.createPool({ size: 2, setup: DATASET });
  const single = tarnwell.createPool({ size: 1 });
  const samples = { pooled: [], alone: [], poolTrip: [], syncTrip: [], bareTrip: [], added: [], queueMedian: [], queueP99: [] };
  const echo = fork(__filename, ['--echo-child'], { serialization: 'advanced', execArgv: [] });
  const redis = hasRedis() ? await startRedis() : null;
  try {
    await Promise.all([pool.ready(), single.ready()]);
    await throughput(pool);
    await roundTrips(single, echo);
    for (let round = 0; round < ROUNDS; round++) {
      const rate = await throughput(pool);
      samples.pooled.push(rate.pooled);
      samples.alone.push(rate.single);
      const trip = await roundTrips(single, echo);
      samples.poolTrip.push(trip.pooled);
      samples.syncTrip.push(trip.direct);
      samples.bareTrip.push(trip.bare);
      samples.added.push(trip.pooled - trip.direct);
      if (redis) {
        const queued = await queueRoundTrips(redis);
        samples.queueMedian.push(queued.median);
        samples.queueP99.push(queued.p99);
      }
    }
  } finally {
    echo.kill();
    await Promise.all([pool.close(), single.close()]);
    if (redis) await redis.stop();
    tarnwell.shutdown();
  }
  const ratio = median(samples.pooled) / median(samples.alone);
  const added = median(samples.added);
  const rows = [
    ['S1', `pool of 2, regress on 200,000 obs, ${SIZES.regressJobs} jobs at once`, cell(samples.pooled, 'rate'),
      'one engine in this process, the same jobs one after another', cell(samples.alone, 'rate'), `${ratio.toFixed(2)}x`,
      `>= 1.6x: ${ratio >= 1.6 ? 'met' : 'missed'}`],
    ['S2', 'pool.run("display 1") round trip (pool of 1)', cell(samples.poolTrip, 'us'),
      'executeSync("display 1") round trip', cell(samples.syncTrip, 'us'),
      `${(median(samples.poolTrip) / median(samples.syncTrip)).toFixed(1)}x`,
      `<= 200 us added: ${added <= 200e-6 ? 'met' : 'missed'} (${(added * 1e6).toPrecision(3)} us added)`],
    ['S2\'', 'pool.run("display 1") round trip (pool of 1)', cell(samples.poolTrip, 'us'),
      'process.send ping-pong with a forked child, the same message', cell(samples.bareTrip, 'us'),
      `${(median(samples.poolTrip) / median(samples.bareTrip)).toFixed(1)}x`, ''],
  ];
  if (redis) {
    rows.push(['S3', 'BullMQ job "display 1" through a local Redis, round trip median', cell(samples.queueMedian, 'ms'),
      '99th percentile', cell(samples.queueP99, 'ms'), '', '']);
  }
  const lines = [
    '| # | figure | median (min to max) | reference | median (min to max) | ratio | target |',
    '|---|---|---|---|---|---|---|',
    ...rows.map((row) => `| ${row.join(' | ')} |`),
    '',
    `- rounds: ${ROUNDS}; ${SIZES.roundTrips} round trips and ${SIZES.queueJobs} queued jobs per round${redis ? '' : '; S3 left out: no /usr/bin/redis-server'}`,
    `- machine: ${os.cpus().length} x ${os.cpus()[0].model.trim()}, node ${process.version}; load average at start ${startLoad}, at end ${os.loadavg().map((value) => value.toFixed(2)).join(' ')}`,
  ];
  process.stdout.write(`${lines.join('\n')}\n`);
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exitCode = 1;
});
