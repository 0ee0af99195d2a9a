'use strict';

// Uses the module from a worker thread. The worker owns the engine session:
// it starts it, runs commands and sends the results to the main thread,
// which never loads the module itself. There is one engine per process, so
// one thread at a time holds a session; a worker that ends without calling
// shutdown has its session stopped for it.
//
//   node examples/worker-thread.js
const { Worker, isMainThread, parentPort } = require('worker_threads');

async function work() {
  const tarnwell = require('tarnwell');
  tarnwell.initSession(tarnwell.referenceEnginePath, false);
  try {
    const result = await tarnwell.run('use households\nsummarize income size');
    parentPort.postMessage({ kind: 'output', returnCode: result.returnCode, text: result.output });
    parentPort.postMessage({ kind: 'summary', rows: tarnwell.getSummary() });
  } finally {
    tarnwell.shutdown();
  }
}

if (isMainThread) {
  const worker = new Worker(__filename);
  worker.on('message', (message) => {
    if (message.kind === 'output') {
      console.log(`worker ran a command (return code ${message.returnCode}):`);
      process.stdout.write(message.text);
    } else {
      for (const row of message.rows) {
        // The engine gives no mean for a string variable: say so instead of
        // printing a zero that was never computed.
        if (row.mean === null) console.log(`${row.name}: no mean (${row.obs === 0 ? 'not numeric' : 'no values'})`);
        else console.log(`${row.name}: mean ${row.mean} over ${row.obs} observations`);
      }
    }
  });
  worker.on('error', (error) => {
    console.error(error);
    process.exitCode = 1;
  });
  worker.on('exit', (code) => {
    if (code !== 0) process.exitCode = 1;
    console.log(`worker exited with ${code}`);
  });
} else {
  work().catch((error) => {
    // Rethrown on the worker, so the main thread sees it as an 'error' event.
    setImmediate(() => {
      throw error;
    });
  });
}
