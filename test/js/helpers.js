'use strict';

// Shared fixtures for the JavaScript suites: where the built libraries are,
// and gate files through which a test and the scripted stand-in engine make
// an order happen without sleeping.
const { spawn } = require('child_process');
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

// A child whose output can be awaited: `waitFor` resolves once `text` has
// appeared on its standard output after the previous match, `exited` with
// { code, signal }. Its stdio are pipes unless `options` say otherwise.
function startWatched(command, args, options) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  const run = { child, stdout: '', stderr: '', searchFrom: 0 };
  let wake = [];
  const notify = () => {
    for (const resolve of wake) resolve();
    wake = [];
  };
  child.stdout.setEncoding('utf8').on('data', (data) => {
    run.stdout += data;
    notify();
  });
  child.stderr.setEncoding('utf8').on('data', (data) => (run.stderr += data));
  run.exited = new Promise((resolve) => child.on('close', (code, signal) => {
    notify();
    resolve({ code, signal });
  }));
  run.waitFor = async (text) => {
    for (;;) {
      const at = run.stdout.indexOf(text, run.searchFrom);
      if (at >= 0) {
        run.searchFrom = at + text.length;
        return;
      }
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`exited before printing ${JSON.stringify(text)}: ${JSON.stringify(run.stdout)} ${run.stderr}`);
      }
      await new Promise((resolve) => wake.push(resolve));
    }
  };
  return run;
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

// A command of the data suites that must succeed; its output.
function mustRun(tarnwell, code) {
  const result = tarnwell.executeSync(code);
  if (result.returnCode !== 0) throw new Error(`${code}\n${result.output}`);
  return result.output;
}

// getData's columns by name.
const byName = (columns) => Object.fromEntries(columns.map((column) => [column.name, column]));

module.exports = {
  EXPORT_TABLE, ROOT, RELEASE, enginePath, referenceEnginePath, Gates, executeAndCollect, startWatched, mustRun, byName,
};
