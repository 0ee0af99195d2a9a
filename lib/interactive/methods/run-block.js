'use strict';

// Runs one block of commands with its echo on, so that the output can be
// followed line by line: the echo is taken out again (or kept, with
// keepEcho), and a failure is named by the line of its command. The block
// can be interrupted through the core's own AbortController, which cancels
// exactly this request.
const { SourceLines } = require('../source-lines');
const { FailureTail } = require('../failure-tail');

// What a request removed from the queue before it ran completes with.
const CANCELLED_BEFORE_RUN = -1;
const BREAK_MESSAGE = '--Break--';
const BREAK_TEXT = `${BREAK_MESSAGE}\nr(1);\n`;
// A line holding a NUL cannot reach the engine (a C string ends there); the
// block stops at it as at a line the engine refuses as invalid syntax.
const NUL_RETURN_CODE = 198;
const NUL_MESSAGE = 'the line holds a NUL byte, which no command can contain';

/**
 * Resolves with { returnCode, broken, message, line } once the block is
 * over: `message` is the engine's text for a failure, `line` the 1-based
 * line of the failing command in `code` (0 when none is known). Output
 * goes to `onOutput` as it arrives; with `holdFailure`, a failure's own
 * lines are left out of it.
 */
function runBlock(code, { onOutput = () => {}, keepEcho = false, holdFailure = false } = {}) {
  if (this.current !== null) return Promise.reject(new Error('a command is already running'));
  const lines = code.split('\n');
  const nulLine = lines.findIndex((line) => line.includes('\0'));
  if (nulLine >= 0) return runBeforeNul.call(this, lines, nulLine, { onOutput, keepEcho, holdFailure });

  const controller = new AbortController();
  const current = { controller, finished: null };
  this.current = current;
  const source = new SourceLines(lines, { keepEcho });
  // A throw from onOutput must not escape into the engine's callback: the
  // first one rejects the block once it is over.
  let outputFailure = null;
  const deliver = (text) => {
    if (outputFailure !== null) return;
    try {
      onOutput(text);
    } catch (error) {
      outputFailure = { error };
    }
  };
  const tail = holdFailure ? new FailureTail(deliver) : null;
  const emit = (text) => {
    if (text === '') return;
    if (tail !== null) tail.push(text);
    else deliver(text);
  };
  current.finished = new Promise((resolve, reject) => {
    let request;
    try {
      request = this.tarnwell.execute(code, true, (event) => {
        if (event.type === 'output') {
          emit(source.push(event.data));
          return;
        }
        emit(source.end());
        let returnCode = event.returnCode;
        if (returnCode === CANCELLED_BEFORE_RUN) {
          // Removed before the engine took it: it reads as a break all the same.
          emit(BREAK_TEXT);
          returnCode = 1;
        }
        // The engine's message for a failure comes with the completion; its
        // lines, then "r(N);", end the output.
        let message = returnCode === 0 ? '' : event.message || '';
        if (message === '' && returnCode === 1) message = BREAK_MESSAGE;
        if (tail !== null) tail.finish(message === '' ? '' : `${message}\nr(${returnCode});\n`);
        this.current = null;
        this.variables = null;
        if (outputFailure !== null) {
          reject(outputFailure.error);
          return;
        }
        resolve({
          returnCode,
          broken: controller.signal.aborted,
          message,
          line: source.line,
        });
      });
    } catch (error) {
      this.current = null;
      reject(error);
      return;
    }
    controller.signal.addEventListener('abort', () => request.cancel(), { once: true });
  });
  return current.finished;
}

// Runs the lines before the one with a NUL, then fails on that line.
async function runBeforeNul(lines, nulLine, options) {
  const before = lines.slice(0, nulLine);
  if (before.some((line) => line.trim() !== '')) {
    const result = await this.runBlock(before.join('\n'), options);
    if (result.returnCode !== 0 || result.broken) return result;
  }
  return { returnCode: NUL_RETURN_CODE, broken: false, message: NUL_MESSAGE, line: nulLine + 1 };
}

module.exports = { runBlock, NUL_RETURN_CODE };
