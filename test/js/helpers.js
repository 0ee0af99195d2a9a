'use strict';

// Shared fixtures for the JavaScript suites: where the built libraries are,
// and gate files through which a test and the scripted stand-in engine make
// an order happen without sleeping.
const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.join(__dirname, '..', '..');
// TARNWELL_BUILD_DIR points the suites at another build folder (a sanitizer
// build); its libraries sit in its Release folder, as in build/.
const RELEASE = path.join(path.resolve(ROOT, process.env.TARNWELL_BUILD_DIR || 'build'), 'Release');

function enginePath(variant = 'tarnwell_scripted') {
  return path.join(RELEASE, `lib${variant}.so`);
}

// The native functions in the order the addon registers them.
const EXPORT_TABLE = [
  'initSession', 'execute', 'executeSync', 'clearOutput', 'getOutput', 'setBreak',
  'shutdown', 'isInitialized', 'isDylibLoaded', 'beginDatasetCapture',
  'finishDatasetCapture', 'cancelDatasetCapture', 'getDatasetInfo',
  'getVarMetadata', 'getDataRows', 'getSummary',
];

const referenceEnginePath = path.join(RELEASE, 'libtarnwell_reference.so');

class Gates {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-gates-'));
  }
  path(name) {
    return path.join(this.dir, name);
  }
  open(name) {
    fs.writeFileSync(this.path(name), '');
  }
  // Resolves once the engine has run a `touch` of this gate. Polls the file
  // system: it waits for a condition, it orders nothing by time.
  async touched(name) {
    while (!fs.existsSync(this.path(name))) {
      await new Promise((resolve) => setImmediate(resolve));
    }
  }
  remove() {
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Runs `execute` and resolves with { events, done } once its completion
// event has arrived.
function executeAndCollect(tarnwell, code, echo) {
  return new Promise((resolve) => {
    const events = [];
    tarnwell.execute(code, echo, (event) => {
      events.push(event);
      if (event.type === 'done') resolve({ events, done: event });
    });
  });
}

module.exports = { EXPORT_TABLE, ROOT, RELEASE, enginePath, referenceEnginePath, Gates, executeAndCollect };
