'use strict';

// The interactive core under the prompt and the kernel: it runs a block
// with its echo and failure line, interrupts its own command, holds r()
// aside around the queries it makes, lists the engine's commands from its
// `help` and completes names and paths. Each method lives in its own file
// under methods/; the front ends are adapters over one instance.
const { runBlock } = require('./methods/run-block');
const { interrupt, settled } = require('./methods/interrupt');
const { withResultsHeld } = require('./methods/hold-results');
const { helpListing, commandNames, helpPage, variableNames } = require('./methods/commands');
const { completeWord, completeLine, takesFileFirst } = require('./methods/complete');

class Interactive {
  // `tarnwell`: the package's exports, with a session started.
  constructor(tarnwell) {
    this.tarnwell = tarnwell;
    // { controller, finished } of the running block, or null.
    this.current = null;
    this.holdWorks = null;
    this.holding = false;
    this.listing = null;
    this.variables = null;
    // Command name -> whether its first argument is a file.
    this.fileFirst = new Map();
  }

  get busy() {
    return this.current !== null;
  }
}

Interactive.prototype.runBlock = runBlock;
Interactive.prototype.interrupt = interrupt;
Interactive.prototype.settled = settled;
Interactive.prototype.withResultsHeld = withResultsHeld;
Interactive.prototype.helpListing = helpListing;
Interactive.prototype.commandNames = commandNames;
Interactive.prototype.helpPage = helpPage;
Interactive.prototype.variableNames = variableNames;
Interactive.prototype.completeWord = completeWord;
Interactive.prototype.completeLine = completeLine;
Interactive.prototype.takesFileFirst = takesFileFirst;

module.exports = { Interactive };
