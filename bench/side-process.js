'use strict';

// What the side-by-side benchmarks share: another tool in its own process
// that says "ready", then answers each "round" line with one line of JSON
// timings, so that its rounds can follow the engine's under the same load.
const { spawn } = require('child_process');
const readline = require('readline');

// ask() runs one round; null (after a note saying why) when the tool
// cannot start.
async function startSideProcess(label, command, args) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.on('error', (error) => { errors += error.message; });
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const first = await lines.next();
  if (first.done || first.value !== 'ready') {
    child.kill();
    console.log(`(${label} not run: ${errors.trim().split('\n').pop() || 'no answer'})`);
    return null;
  }
  return {
    async ask() {
      child.stdin.write('round\n');
      return JSON.parse((await lines.next()).value);
    },
    stop() { child.stdin.end(); },
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

module.exports = { startSideProcess, median };
