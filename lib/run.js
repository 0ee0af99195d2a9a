'use strict';

// Promise and async-iterator forms of `execute`. Both post the command at
// once, as `execute` does, and add no queue of their own: commands still
// reach the engine one at a time through the module's command slot.

const ABORT_MESSAGE = 'The operation was aborted';

// The web-standard AbortError that Node's own promise APIs reject with. The
// cause is set by hand because DOMException took an options argument only
// in later Node releases.
function makeAbortError(cause) {
  let error;
  if (typeof DOMException === 'function') {
    error = new DOMException(ABORT_MESSAGE, 'AbortError');
  } else {
    error = new Error(ABORT_MESSAGE);
    error.name = 'AbortError';
    error.code = 'ABORT_ERR';
  }
  Object.defineProperty(error, 'cause', { value: cause, writable: true, configurable: true });
  return error;
}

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

function createCommandRunners({ execute, setBreak }) {
  // setBreak throws once the session is gone; then there is nothing to break.
  function requestBreak() {
    try {
      setBreak();
    } catch (error) {
      // The completion event still arrives and settles the caller.
    }
  }

  /**
   * Runs `code` through `execute` and resolves with { returnCode, output,
   * error } once it has completed; a non-zero return code resolves.
   * `options.onOutput(data)` gets each chunk of output as it arrives.
   * Aborting `options.signal` calls `setBreak` and rejects with an AbortError
   * whose cause is the completion event; a signal aborted already rejects at
   * once (cause: `signal.reason`) without running anything. Argument and
   * session errors of `execute` reject, they are not thrown.
   *
   * @param {string} code
   * @param {{ echo?: boolean | number, onOutput?: (data: string) => void, signal?: AbortSignal }} [options]
   * @returns {Promise<{ returnCode: number, output: string, error: string }>}
   */
  function run(code, options) {
    return new Promise((resolve, reject) => {
      const { echo = false, onOutput, signal } = readOptions('run', options, { onOutput: true });
      if (signal && signal.aborted) {
        reject(makeAbortError(signal.reason));
        return;
      }
      let aborted = false;
      let outputFailure = null;
      const onAbort = () => {
        aborted = true;
        requestBreak();
      };
      execute(code, echo, (event) => {
        if (event.type === 'output') {
          if (onOutput && outputFailure === null) {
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
        if (aborted) reject(makeAbortError(event));
        else if (outputFailure !== null) reject(outputFailure.error);
        else resolve({ returnCode: event.returnCode, output: event.output, error: event.error });
      });
      // Only after execute has accepted the command, so that an argument
      // error leaves no listener behind.
      if (signal) signal.addEventListener('abort', onAbort, { once: true });
    });
  }

  async function* abortedAtOnce(reason) {
    throw makeAbortError(reason);
  }

  /**
   * Posts `code` through `execute` at once and returns an async iterator over
   * its output chunks; its return value is the completion event. Aborting
   * `options.signal` breaks the command (unless it has completed) and fails
   * the iteration with an AbortError whose cause is the completion event.
   * Argument and session errors of `execute` are thrown here.
   *
   * @param {string} code
   * @param {{ echo?: boolean | number, signal?: AbortSignal }} [options]
   * @returns {AsyncGenerator<string, { type: 'done', returnCode: number, output: string, error: string }, undefined>}
   */
  function stream(code, options) {
    const { echo = false, signal } = readOptions('stream', options, { onOutput: false });
    if (signal && signal.aborted) return abortedAtOnce(signal.reason);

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
    const onAbort = () => {
      aborted = true;
      if (done === null) requestBreak();
      notify();
    };
    execute(code, echo, (event) => {
      if (event.type === 'output') chunks.push(event.data);
      else done = event;
      notify();
    });
    if (signal) signal.addEventListener('abort', onAbort, { once: true });

    return (async function* iterate() {
      try {
        for (;;) {
          // After an abort the chunks not yet taken are dropped, and the
          // iteration fails once the broken command has completed.
          if (aborted) {
            if (done !== null) throw makeAbortError(done);
          } else if (chunks.length > 0) {
            yield chunks.shift();
            continue;
          } else if (done !== null) {
            return done;
          }
          await new Promise((resolve) => {
            wake = resolve;
          });
        }
      } finally {
        if (signal) signal.removeEventListener('abort', onAbort);
      }
    })();
  }

  return { run, stream };
}

module.exports = { createCommandRunners, makeAbortError };
