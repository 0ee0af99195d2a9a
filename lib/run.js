'use strict';

// Promise and async-iterator forms of `execute`. Both post the command at
// once, as `execute` does, and add no queue of their own: commands run in
// the order the calls were made. Both stop their own request through the
// handle `execute` returns, never another caller's command.

const { engineMessage } = require('./errors');

function readOptions(caller, options, allowed) {
  if (options === undefined || options === null) return {};
  if (typeof options !== 'object') throw new TypeError(`${caller} requires options (object)`);
  const { onOutput, signal } = options;
  if (allowed.onOutput && onOutput !== undefined && typeof onOutput !== 'function') {
    throw new TypeError(`${caller} requires options.onOutput (function)`);
  }
  if (signal !== undefined &&
      (signal === null || typeof signal !== 'object' || typeof signal.addEventListener !== 'function' ||
       typeof signal.aborted !== 'boolean')) {
    throw new TypeError(`${caller} requires options.signal (AbortSignal)`);
  }
  return options;
}

// What an aborted signal rejects with: its reason, as Node's own promise
// APIs do (an AbortError DOMException when abort() was given none, a
// TimeoutError for AbortSignal.timeout).
function abortReason(signal) {
  if (signal.reason !== undefined) return signal.reason;
  if (typeof DOMException === 'function') return new DOMException('This operation was aborted', 'AbortError');
  const error = new Error('This operation was aborted');
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

function createCommandRunners({ execute }) {
  /**
   * Runs `code` through `execute` and resolves with { returnCode, output,
   * error, message } once it has completed; a non-zero return code
   * resolves, and `message` is the engine's own text for the failure ("" when
   * it printed none). `options.onOutput(data)` gets each chunk of output as it
   * arrives. Aborting `options.signal` cancels the request (removed when it
   * still waits, broken when it runs) and rejects with `signal.reason`; a
   * signal aborted already rejects at once without running anything.
   * Argument and session errors of `execute` reject, they are not thrown.
   *
   * @param {string} code
   * @param {{ echo?: boolean | number, onOutput?: (data: string) => void, signal?: AbortSignal }} [options]
   * @returns {Promise<{ returnCode: number, output: string, error: string, message: string }>}
   */
  function run(code, options) {
    return new Promise((resolve, reject) => {
      const { echo = false, onOutput, signal } = readOptions('run', options, { onOutput: true });
      if (signal && signal.aborted) {
        reject(abortReason(signal));
        return;
      }
      let outputFailure = null;
      let settled = false;
      let request = null;
      const onAbort = () => {
        if (settled) return;
        settled = true;
        if (request !== null) request.cancel();
        reject(abortReason(signal));
      };
      request = execute(code, echo, (event) => {
        if (event.type === 'output') {
          if (onOutput && outputFailure === null && !settled) {
            try {
              onOutput(event.data);
            } catch (error) {
              // Reported once the command is over: the engine is not broken
              // for a fault on this side.
              outputFailure = { error };
            }
          }
          return;
        }
        if (signal) signal.removeEventListener('abort', onAbort);
        if (settled) return;
        settled = true;
        if (outputFailure !== null) reject(outputFailure.error);
        else {
          resolve({
            returnCode: event.returnCode,
            output: event.output,
            error: event.error,
            message: event.returnCode === 0 ? '' : engineMessage(event.output),
          });
        }
      });
      // Only after execute has accepted the command, so that an argument
      // error leaves no listener behind.
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  async function* abortedAtOnce(reason) {
    throw reason;
  }

  /**
   * Posts `code` through `execute` at once and returns an async iterator over
   * its output chunks; its return value is the completion event. Leaving a
   * `for await` loop early cancels the request; so does aborting
   * `options.signal`, which fails the iteration with `signal.reason`.
   * Argument and session errors of `execute` are thrown here.
   *
   * @param {string} code
   * @param {{ echo?: boolean | number, signal?: AbortSignal }} [options]
   * @returns {AsyncGenerator<string, { type: 'done', returnCode: number, output: string, error: string }, undefined>}
   */
  function stream(code, options) {
    const { echo = false, signal } = readOptions('stream', options, { onOutput: false });
    if (signal && signal.aborted) return abortedAtOnce(abortReason(signal));

    const chunks = [];
    let done = null;
    let aborted = false;
    let wake = null;
    const notify = () => {
      if (wake === null) return;
      const resume = wake;
      wake = null;
      resume();
    };
    const request = execute(code, echo, (event) => {
      if (event.type === 'output') chunks.push(event.data);
      else done = event;
      notify();
    });
    const onAbort = () => {
      aborted = true;
      request.cancel();
      notify();
    };
    if (signal) signal.addEventListener('abort', onAbort, { once: true });

    return (async function* iterate() {
      try {
        for (;;) {
          // After an abort the chunks not yet taken are dropped.
          if (aborted) throw abortReason(signal);
          if (chunks.length > 0) {
            yield chunks.shift();
            continue;
          }
          if (done !== null) return done;
          await new Promise((resolve) => {
            wake = resolve;
          });
        }
      } finally {
        if (signal) signal.removeEventListener('abort', onAbort);
        // Left early (break, return or a throw in the loop body): the
        // command is of no use to anyone any more.
        if (done === null) request.cancel();
      }
    })();
  }

  return { run, stream };
}

module.exports = { createCommandRunners, abortReason };
