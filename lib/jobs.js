'use strict';

// Jobs across machines: a worker takes jobs from a BullMQ queue on Redis and
// runs each on an engine of its pool; `submit` posts one and waits for its
// result. bullmq and ioredis are optional: they are loaded here, on first
// use, and nowhere else.

const { codes, tarnwellError, jobFailure } = require('./fault');

// Job settings, chosen so that a job whose worker died is taken up again
// within 30 s: its lock lapses at most LOCK_DURATION_MS after the worker's
// last renewal, and a live worker's stalled check, every
// STALLED_INTERVAL_MS, moves it back to the queue (BullMQ's defaults of 30 s
// each took about a minute).
const LOCK_DURATION_MS = 10000;
const STALLED_INTERVAL_MS = 5000;
// A job may be taken back from a dead worker twice before it fails.
const MAX_STALLED_COUNT = 2;
// Tries of a job whose engine died or timed out; a command that fails is
// not tried again, since it would fail the same way.
const JOB_DEFAULTS = Object.freeze({
  attempts: 3,
  backoff: Object.freeze({ type: 'exponential', delay: 1000 }),
  removeOnComplete: Object.freeze({ age: 24 * 3600 }),
  removeOnFail: Object.freeze({ age: 7 * 24 * 3600 }),
});
const JOB_NAME = 'tarnwell';
// Failures that come out the same on every try.
const FINAL_CODES = new Set([codes.ENGINE_ERROR, codes.INVALID_ARGUMENT, codes.DATA_CHANGED, codes.PARSE_ERROR]);

function loadQueueLibraries(caller) {
  try {
    return { bullmq: require('bullmq'), Redis: require('ioredis') };
  } catch (error) {
    if (error && error.code === 'MODULE_NOT_FOUND') {
      throw tarnwellError(codes.DEPENDENCY_MISSING,
        `${caller} needs the optional packages bullmq and ioredis; install them with \`npm install bullmq ioredis\``,
        { cause: error });
    }
    throw error;
  }
}

// BullMQ takes ioredis options or a client; a URL string becomes a client
// of our own, which `release` ends.
function openConnection(Redis, connection) {
  if (typeof connection === 'string') {
    const client = new Redis(connection, { maxRetriesPerRequest: null });
    return { connection: client, release: () => client.quit().catch(() => client.disconnect()) };
  }
  if (connection === null || typeof connection !== 'object') {
    throw tarnwellError(codes.INVALID_ARGUMENT, 'requires connection (a redis:// URL, ioredis options or an ioredis client)', {}, TypeError);
  }
  return { connection, release: async () => {} };
}

function readJob(data) {
  if (data === null || typeof data !== 'object' || typeof data.code !== 'string') {
    throw tarnwellError(codes.INVALID_ARGUMENT, 'a job requires { code (string), data?, want? }', {}, TypeError);
  }
  return { code: data.code, data: data.data, want: data.want || {} };
}

// The result a job comes back with: its id (jobs are at-least-once, so a
// caller de-duplicates by it), the return code, the log, and what `want`
// asked for.
async function runJob(lease, jobId, { code, data, want }) {
  if (data !== undefined && data !== null) await lease.putData(data, { replace: true });
  const run = await lease.run(code);
  if (run.returnCode !== 0) {
    throw tarnwellError(codes.ENGINE_ERROR, run.message || `the engine returned r(${run.returnCode})`,
      { returnCode: run.returnCode, output: run.output });
  }
  const result = { jobId, returnCode: run.returnCode, log: run.output };
  for (const kind of ['r', 'e']) {
    if (want[kind]) result[kind] = await lease.getResults(kind);
  }
  if (want.data) result.data = await lease.getData(want.data === true ? {} : { vars: want.data });
  return result;
}

// What BullMQ stores as the failed reason: an engine failure in the
// engine's own layout (its message, then "r(N);"), anything else after its
// code, so that submit can give the error back with both.
function failedReasonOf(error) {
  if (error && error.code === codes.ENGINE_ERROR && error.returnCode !== undefined) {
    return `${error.message}\nr(${error.returnCode});`;
  }
  return error && error.code ? `${error.code}: ${error.message}` : String(error && error.message || error);
}

/**
 * Takes jobs from the BullMQ queue `queue` and runs each on an engine of
 * `pool` (a pool, or createPool options for a pool of the worker's own).
 * Resolves with { worker, pool, close }.
 */
async function createWorker(options) {
  const { bullmq, Redis } = loadQueueLibraries('createWorker');
  const {
    connection, queue, pool: poolOrOptions = {}, concurrency, reset = true,
    lockDuration = LOCK_DURATION_MS, stalledInterval = STALLED_INTERVAL_MS, maxStalledCount = MAX_STALLED_COUNT,
  } = options || {};
  if (typeof queue !== 'string' || queue === '') {
    throw tarnwellError(codes.INVALID_ARGUMENT, 'createWorker requires queue (a queue name)', {}, TypeError);
  }
  const ownsPool = typeof poolOrOptions.run !== 'function';
  const pool = ownsPool ? require('./pool').createPool(poolOrOptions) : poolOrOptions;
  const redis = openConnection(Redis, connection);
  try {
    if (ownsPool) await pool.ready();
  } catch (error) {
    await Promise.all([pool.close({ force: true }), redis.release()]);
    throw error;
  }

  const worker = new bullmq.Worker(queue, async (job) => {
    const lease = await pool.acquire();
    let keep = true;
    try {
      return await runJob(lease, job.id, readJob(job.data));
    } catch (error) {
      keep = false;
      const reason = failedReasonOf(error);
      throw FINAL_CODES.has(error && error.code) ? new bullmq.UnrecoverableError(reason) : new Error(reason);
    } finally {
      // After a failure the engine's state is whatever the command left.
      await lease.release({ reset: reset || !keep });
    }
  }, {
    connection: redis.connection,
    concurrency: concurrency || pool.size,
    lockDuration,
    stalledInterval,
    maxStalledCount,
  });
  // A lost connection is retried by ioredis; BullMQ reports it here, and an
  // 'error' event without a listener would end the process.
  worker.on('error', () => {});

  let closing = null;
  function close(closeOptions) {
    const force = Boolean(closeOptions && closeOptions.force);
    if (closing === null || force) {
      closing = worker.close(force)
        .then(() => (ownsPool ? pool.close({ force }) : undefined))
        .finally(() => redis.release());
    }
    return closing;
  }
  return { worker, pool, close };
}

/**
 * Posts { code, data, want } to `queue` (a BullMQ Queue, or a queue name
 * with options.connection) and resolves with the job's result; with
 * `wait: false` it resolves with the BullMQ job as soon as it is posted.
 * options.queueEvents (a BullMQ QueueEvents of that queue) saves opening
 * one per call; options.job overrides the job settings.
 */
async function submit(queue, job, options = {}) {
  const { bullmq, Redis } = loadQueueLibraries('submit');
  const payload = readJob(job);
  const { wait = true, timeout, job: jobOptions } = options;
  const opened = [];
  try {
    let target = queue;
    let redis = null;
    const connectionFor = () => {
      if (redis === null) {
        redis = openConnection(Redis, options.connection);
        opened.push(() => redis.release());
      }
      return redis.connection;
    };
    if (typeof queue === 'string') {
      target = new bullmq.Queue(queue, { connection: connectionFor() });
      opened.unshift(() => target.close());
    } else if (queue === null || typeof queue !== 'object' || typeof queue.add !== 'function') {
      throw tarnwellError(codes.INVALID_ARGUMENT, 'submit requires queue (a BullMQ Queue or a queue name)', {}, TypeError);
    }
    let events = options.queueEvents;
    if (wait && !events) {
      events = new bullmq.QueueEvents(target.name, { connection: options.connection ? connectionFor() : target.opts.connection });
      opened.unshift(() => events.close());
      await events.waitUntilReady();
    }
    const posted = await target.add(JOB_NAME, payload, { ...JOB_DEFAULTS, ...jobOptions });
    if (!wait) return posted;
    try {
      return await posted.waitUntilFinished(events, timeout);
    } catch (error) {
      if (error && error.code !== undefined) throw error;
      throw jobFailure(error && error.message, posted.id);
    }
  } finally {
    for (const close of opened) await close();
  }
}

module.exports = { createWorker, submit, failedReasonOf, JOB_DEFAULTS, LOCK_DURATION_MS, STALLED_INTERVAL_MS, MAX_STALLED_COUNT };
