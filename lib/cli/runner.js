'use strict';

// The command line's adapter over the interactive core: blocks run through
// it, their output goes to the terminal, and text of the command line's
// own never runs on from a partial line of engine output.
const { Interactive } = require('../interactive');

class CommandRunner {
  constructor(tarnwell, { echo = false, write }) {
    this.core = new Interactive(tarnwell);
    this.echo = echo;
    this.write = write;
    this.atLineStart = true;
    this.wroteOutput = false;
  }

  get busy() {
    return this.core.busy;
  }

  // Resolves with { returnCode, broken, message, line }; `broken` says a
  // break was asked for while it ran, whether or not the engine saw it in
  // time.
  run(code) {
    return this.core.runBlock(code, { keepEcho: this.echo, onOutput: (text) => this.writeText(text) });
  }

  // Asks the engine to break the running block; false when none runs.
  requestBreak() {
    return this.core.interrupt();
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
