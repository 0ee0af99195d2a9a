'use strict';

// A pool of engine processes for servers: `size` child processes, each with
// its own engine session and the pool's setup commands, managed by
// generic-pool (create, destroy, validate on borrow). A job draws a free
// engine; one that dies is destroyed and generic-pool starts its
// replacement. Waiting jobs sit in generic-pool's queue, bounded by
// maxQueue.

const genericPool = require('generic-pool');
const { codes, tarnwellError } = require('../fault');
const { asyncDispose, ENGINE_CALLS } = require('../session');
const { EngineProcess } = require('./engine');
const { abortReason } = require('../run');

const DEFAULT_BREAK_GRACE_MS = 5000;
const DEFAULT_CLOSE_GRACE_MS = 5000;
const DEFAULT_START_TIMEOUT_MS = 60000;

function readOptions(caller, options) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') {
    throw tarnwellError(codes.INVALID_ARGUMENT, `${caller} requires options (object)`, {}, TypeError);
  }
  return options;
}

function requireCount(caller, name, value, min) {
  if (value === Infinity && name !== 'size') return;
  if (!Number.isInteger(value) || value < min) {
    throw tarnwellError(codes.INVALID_ARGUMENT,
      `${caller} requires ${name} to be an integer of at least ${min}`, {}, RangeError);
  }
}

function checkTimeout(caller, ms) {
  if (ms !== undefined && (typeof ms !== 'number' || !(ms > 0))) {
    throw tarnwellError(codes.INVALID_ARGUMENT, `${caller} requires a positive number of ms`, {}, RangeError);
  }
}

// Settles with whichever comes first: the promise, or the abort of signal.
// `onAbort` runs once when the signal wins.
function raceAbort(promise, signal, onAbort) {
  if (!signal) return promise;
  if (signal.aborted) {
    onAbort();
    return Promise.reject(abortReason(signal));
  }
  return new Promise((resolve, reject) => {
    const abort = () => {
      onAbort();
      reject(abortReason(signal));
    };
    signal.addEventListener('abort', abort, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', abort));
  });
}

/**
 * Starts a pool of `size` engine processes. Options: size (default 1),
 * library (default the bundled reference engine), quiet, programName,
 * systemDirectory, setup (command texts run once in each engine as it
 * starts, and again after a reset), maxQueue (jobs that may wait for an
 * engine; more reject with TARNWELL_QUEUE_FULL), timeout (ms a run may take
 * before it is broken), breakGrace (ms a broken engine has to answer before
 * it is killed and replaced), closeGrace (ms close({ force: true }) waits
 * before it kills), startTimeout (ms an engine has to start and run its
 * setup before it is killed; default 60000), env (the engine processes'
 * environment).
 */
function createPool(options) {
  const {
    size = 1, library, quiet = true, programName, systemDirectory, setup = [], maxQueue = Infinity,
    timeout, breakGrace = DEFAULT_BREAK_GRACE_MS, closeGrace = DEFAULT_CLOSE_GRACE_MS,
    startTimeout = DEFAULT_START_TIMEOUT_MS, env,
  } = readOptions('createPool', options);
  requireCount('createPool', 'size', size, 1);
  requireCount('createPool', 'maxQueue', maxQueue, 0);
  const setupTexts = typeof setup === 'string' ? [setup] : setup;
  if (!Array.isArray(setupTexts) || setupTexts.some((text) => typeof text !== 'string')) {
    throw tarnwellError(codes.INVALID_ARGUMENT, 'createPool requires setup to be command text or an array of them', {}, TypeError);
  }
  for (const [name, ms] of Object.entries({ timeout, breakGrace, closeGrace, startTimeout })) {
    checkTimeout(`createPool (${name})`, ms);
  }
  const engineOptions = {
    env,
    startTimeout,
    session: { library: library || require('../../index.js').referenceEnginePath, quiet, programName, systemDirectory, setup: setupTexts },
  };

  let closing = null;
  let forced = false;
  // Every engine process started and not yet ended, for close to wait on.
  const engines = new Set();
  // Jobs not yet settled, so that close({ force: true }) can fail them.
  const jobs = new Set();
  const leases = new Set();
  // The first `size` starts, for ready().
  const firstStarts = [];

  const resources = genericPool.createPool({
    async create() {
      // While a close drains, an engine that died is still replaced for the
      // jobs that wait; after a forced close nothing starts.
      if (forced) return EngineProcess.failed(closedError());
      const starting = EngineProcess.start(engineOptions);
      if (firstStarts.length < size) firstStarts.push(starting);
      const engine = await starting;
      if (engine.exited === null) {
        engines.add(engine);
        engine.whenExited.then(() => engines.delete(engine));
      }
      return engine;
    },
    destroy(engine) {
      return engine.close(closeGrace);
    },
    // A start failure is dispatched so that the job drawing it fails with
    // its error; an engine that died while idle is replaced.
    async validate(engine) {
      return engine.startError !== null || engine.exited === null;
    },
  }, { min: size, max: size, testOnBorrow: true, autostart: true });

  function closedError() {
    return tarnwellError(codes.NOT_INITIALIZED, forced ? 'the pool was closed with force' : 'the pool is closed');
  }

  // Gives an engine back, or destroys it when it is dead or its state is
  // unknown; generic-pool then starts a replacement.
  function giveBack(engine, keep) {
    // Neither call can fail for an engine on loan, which every caller holds.
    if (keep && engine.alive && !forced) resources.release(engine).catch(() => {});
    else {
      engine.kill();
      resources.destroy(engine).catch(() => {});
    }
  }

  async function acquireEngine(signal) {
    if (closing !== null) throw closedError();
    if (resources.available === 0 && resources.spareResourceCapacity === 0 && resources.pending >= maxQueue) {
      throw tarnwellError(codes.QUEUE_FULL,
        `the pool's queue is full (${maxQueue} job${maxQueue === 1 ? '' : 's'} waiting for an engine)`, { maxQueue });
    }
    let abandoned = false;
    const acquired = resources.acquire().then((engine) => {
      if (abandoned || closing !== null && forced) {
        giveBack(engine, true);
        return null;
      }
      if (engine.startError !== null) {
        resources.destroy(engine).catch(() => {});
        throw engine.startError;
      }
      return engine;
    });
    // generic-pool cannot withdraw a waiting request: an abandoned one takes
    // its engine when its turn comes and gives it straight back.
    return raceAbort(acquired, signal, () => {
      abandoned = true;
    });
  }

  // Tracks a job so that a forced close fails it at once.
  function track(promise) {
    let fail;
    const job = new Promise((resolve, reject) => {
      fail = reject;
      promise.then(resolve, reject);
    });
    const entry = { fail };
    jobs.add(entry);
    const untrack = () => jobs.delete(entry);
    job.then(untrack, untrack);
    return job;
  }

  // Breaks a command that was given up (timeout or abort) and keeps the
  // engine only if it answers: an empty command queued behind the broken
  // one completes once the engine is free again.
  function recover(engine, callId) {
    engine.cancel(callId);
    const probe = engine.call('run', ['']).promise;
    let timer;
    const bound = new Promise((resolve) => {
      timer = setTimeout(() => resolve(false), breakGrace);
    });
    return Promise.race([probe.then(() => true, () => false), bound]).then((answered) => {
      clearTimeout(timer);
      return answered;
    });
  }

  // Runs `code` on `engine`: { returnCode, output, error, message }.
  // Resolves `keep` with whether the engine may serve again.
  function runOn(engine, code, { echo, onOutput, signal, timeout: ms = timeout }) {
    const call = engine.call('run', [code, { echo }], { onOutput });
    let keep;
    let timer = null;
    let givenUp = false;
    const kept = new Promise((resolve) => {
      keep = resolve;
    });
    const giveUp = () => {
      if (givenUp) return;
      givenUp = true;
      if (timer !== null) clearTimeout(timer);
      recover(engine, call.id).then(keep);
    };
    let result = call.promise;
    if (ms !== undefined) {
      result = Promise.race([result, new Promise((resolve, reject) => {
        timer = setTimeout(() => {
          giveUp();
          reject(tarnwellError(codes.TIMEOUT, `the command did not finish within ${ms} ms and was broken`, { timeout: ms }));
        }, ms);
      })]);
    }
    result = raceAbort(result, signal, giveUp);
    result.then(() => {
      if (timer !== null) clearTimeout(timer);
      if (!givenUp) keep(true);
    }, () => {
      if (timer !== null) clearTimeout(timer);
      if (!givenUp) keep(engine.alive);
    });
    return { result, kept };
  }


  /**
   * Runs `code` on a free engine and resolves as `run` does. Options: echo,
   * onOutput, signal (aborting removes a waiting job or breaks a running
   * one), timeout (overrides the pool's).
   */
  function run(code, runOptions) {
    return track((async () => {
      const options = readOptions('pool.run', runOptions);
      if (typeof code !== 'string') throw tarnwellError(codes.INVALID_ARGUMENT, 'pool.run requires code (string)', {}, TypeError);
      checkTimeout('pool.run', options.timeout);
      const engine = await acquireEngine(options.signal);
      if (engine === null) throw closedError();
      const { result, kept } = runOn(engine, code, options);
      kept.then((keep) => giveBack(engine, keep));
      return result;
    })());
  }

  /**
   * Leases one engine for commands that share its state: resolves with a
   * Lease (the methods of a Session, bound to that engine) that goes back
   * with release({ reset }) or `await using`.
   */
  async function acquire(acquireOptions) {
    const { signal } = readOptions('pool.acquire', acquireOptions);
    const engine = await track(acquireEngine(signal));
    if (engine === null) throw closedError();
    const lease = new Lease(engine, {
      runOn,
      track,
      giveBack: (keep) => {
        leases.delete(lease);
        giveBack(engine, keep);
      },
    });
    leases.add(lease);
    return lease;
  }

  /**
   * Without force: no new jobs, queued and running ones finish, then every
   * engine ends. With force: waiting and running jobs fail at once, running
   * commands are broken, and engines that have not ended within closeGrace
   * are killed. Resolves when every engine process has exited.
   */
  function close(closeOptions) {
    const { force = false } = readOptions('pool.close', closeOptions);
    if (force && !forced) {
      forced = true;
      const error = closedError();
      for (const job of jobs) job.fail(error);
      jobs.clear();
      for (const engine of engines) engine.close(closeGrace);
      for (const lease of leases) lease.end();
    }
    if (closing === null) {
      closing = resources.drain()
        .then(() => resources.clear())
        .then(() => Promise.all(Array.from(engines, (engine) => engine.whenExited)))
        .then(() => undefined);
    }
    return closing;
  }

  // Resolves once the first `size` engines have started, or rejects with the
  // first start failure.
  function ready() {
    return Promise.all(firstStarts).then((started) => {
      const failed = started.find((engine) => engine.startError !== null);
      if (failed) throw failed.startError;
    });
  }

  return {
    run,
    acquire,
    close,
    ready,
    get size() {
      return size;
    },
    get pending() {
      return resources.pending;
    },
    get pids() {
      return Array.from(engines, (engine) => engine.pid);
    },
    [asyncDispose]: () => close(),
  };
}


// A Session bound to one engine of a pool until it is released.
class Lease {
  constructor(engine, pool) {
    this.engine = engine;
    this.released = false;
    this.pool = pool;
    // Calls still open on the engine; release waits for them.
    this.open = new Set();
    for (const name of ENGINE_CALLS) {
      if (engine.methods.includes(name)) this[name] = (...args) => this.call(name, args);
    }
  }

  get pid() {
    return this.engine.pid;
  }

  guard(caller) {
    if (this.released) throw tarnwellError(codes.NOT_INITIALIZED, `${caller}: the lease is released`);
  }

  settleWith(promise) {
    this.open.add(promise);
    const done = () => this.open.delete(promise);
    promise.then(done, done);
    return this.pool.track(promise);
  }

  call(name, args) {
    try {
      this.guard(name);
    } catch (error) {
      return Promise.reject(error);
    }
    return this.settleWith(this.engine.call(name, args).promise);
  }

  run(code, options) {
    try {
      this.guard('run');
      const runOptions = readOptions('run', options);
      if (typeof code !== 'string') throw tarnwellError(codes.INVALID_ARGUMENT, 'run requires code (string)', {}, TypeError);
      const { result, kept } = this.pool.runOn(this.engine, code, runOptions);
      // An engine that did not answer its break is killed; the lease can
      // only be released then.
      kept.then((keep) => {
        if (!keep) this.engine.kill();
      });
      const settled = Promise.all([result.catch(() => {}), kept]);
      this.open.add(settled);
      settled.then(() => this.open.delete(settled));
      return this.pool.track(result);
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // Output chunks as they arrive; the iterator's return value is the done
  // event, as `stream` gives it.
  stream(code, options) {
    const { echo, signal } = readOptions('stream', options);
    const chunks = [];
    let wake = null;
    let finished = null;
    const notify = () => {
      if (wake) {
        const resume = wake;
        wake = null;
        resume();
      }
    };
    const controller = new AbortController();
    const onAbort = () => controller.abort(signal.reason);
    if (signal) {
      if (signal.aborted) controller.abort(signal.reason);
      else signal.addEventListener('abort', onAbort, { once: true });
    }
    const result = this.run(code, {
      echo,
      signal: controller.signal,
      onOutput: (data) => {
        chunks.push(data);
        notify();
      },
    });
    result.then((value) => {
      finished = { value };
    }, (error) => {
      finished = { error };
    }).finally(notify);
    return (async function* iterate() {
      try {
        for (;;) {
          if (chunks.length > 0) {
            yield chunks.shift();
            continue;
          }
          if (finished !== null) {
            if (finished.error) throw finished.error;
            const { returnCode, output, error } = finished.value;
            return { type: 'done', returnCode, output, error };
          }
          await new Promise((resolve) => {
            wake = resolve;
          });
        }
      } finally {
        if (signal) signal.removeEventListener('abort', onAbort);
        if (finished === null) controller.abort();
      }
    })();
  }

  // The request handle: `onEvent` gets output events and one done event
  // ({ type: 'done', returnCode: -1 } when the engine process ended).
  execute(code, options) {
    this.guard('execute');
    const { echo, onEvent, signal } = readOptions('execute', options);
    const controller = new AbortController();
    if (signal) {
      if (signal.aborted) controller.abort();
      else signal.addEventListener('abort', () => controller.abort(), { once: true });
    }
    const emit = typeof onEvent === 'function' ? onEvent : () => {};
    this.run(code, { echo, signal: controller.signal, onOutput: (data) => emit({ type: 'output', data }) }).then(
      ({ returnCode, output, error }) => emit({ type: 'done', returnCode, output, error }),
      (error) => emit({ type: 'done', returnCode: -1, output: '', error: error.message })
    );
    return { cancel: () => controller.abort() };
  }

  /**
   * Gives the engine back to the pool once its open calls are over; with
   * `reset: true` the engine first drops its data and macros and runs the
   * pool's setup again (an engine whose reset fails is replaced).
   */
  async release(options) {
    const { reset = false } = readOptions('release', options);
    if (this.released) return;
    this.released = true;
    await Promise.all(Array.from(this.open, (promise) => promise.catch(() => {})));
    let keep = this.engine.alive;
    if (keep && reset) {
      keep = await this.engine.call('reset', []).promise.then(() => true, () => false);
    }
    this.pool.giveBack(keep);
  }

  // A forced close: the lease is over and its engine is ending.
  end() {
    if (this.released) return;
    this.released = true;
    this.pool.giveBack(false);
  }

  [asyncDispose]() {
    return this.release();
  }
}

module.exports = { createPool };
