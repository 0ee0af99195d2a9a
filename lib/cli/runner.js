'use strict';

// Runs one command block at a time through `execute`, writing the output
// chunks as they arrive, and breaks the running block on request.

// The engine clears its break flag when a block starts, so a break that
// lands after `execute` was called but before the engine thread has taken
// the block is lost. While a break is wanted it is asked for again at this
// interval until the block ends.
const BREAK_REPEAT_MS = 50;

class CommandRunner {
  constructor(tarnwell, { echo = false, write }) {
    this.tarnwell = tarnwell;
    this.echo = echo;
    this.write = write;
    this.current = null;
    // Whether everything written so far ends a line, so that text of our
    // own never runs on from a partial line of engine output.
    this.atLineStart = true;
    this.wroteOutput = false;
  }

  get busy() {
    return this.current !== null;
  }

  // Resolves with { returnCode, message, broken } once the block has completed;
  // `broken` says a break was asked for while it ran, whether or not the
  // engine saw it in time. With `source` (a SourceLines over the block's
  // lines) the block runs with echo on, so that the source can follow it
  // line by line; the source decides what of the echo is printed.
  run(code, { source = null } = {}) {
    if (this.current !== null) return Promise.reject(new Error('a command is already running'));
    return new Promise((resolve, reject) => {
      const request = { broken: false, timer: null };
      this.current = request;
      try {
        this.tarnwell.execute(code, source !== null ? true : this.echo, (event) => {
          if (event.type === 'output') {
            this.writeText(source !== null ? source.push(event.data) : event.data);
          } else if (event.type === 'done') {
            if (source !== null) this.writeText(source.end());
            if (request.timer !== null) clearInterval(request.timer);
            this.current = null;
            resolve({ returnCode: event.returnCode, message: event.message, broken: request.broken });
          }
        });
      } catch (error) {
        this.current = null;
        reject(error);
      }
    });
  }

  // Asks the engine to break the running block; false when none runs.
  requestBreak() {
    const request = this.current;
    if (request === null) return false;
    request.broken = true;
    this.setBreak();
    if (request.timer === null) {
      request.timer = setInterval(() => this.setBreak(), BREAK_REPEAT_MS);
      request.timer.unref();
    }
    return true;
  }

  setBreak() {
    try {
      this.tarnwell.setBreak();
    } catch (error) {
      // The session is gone; nothing is left to break.
    }
  }

  writeText(text) {
    if (text.length === 0) return;
    this.write(text);
    this.wroteOutput = true;
    this.atLineStart = text.endsWith('\n');
  }

  // Starts a new line unless the output already stands at one.
  endLine() {
    if (!this.atLineStart) this.writeText('\n');
  }
}

module.exports = { CommandRunner };
