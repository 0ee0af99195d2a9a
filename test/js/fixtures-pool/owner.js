'use strict';

// A process that owns a pool of two engines, for the suites that watch it
// from outside: prints the engines' pids as one JSON line, then
//   close  runs a job on each engine and closes the pool;
//   force  leaves a job stalled on each engine and closes with force;
//   stall  leaves a job stalled on each engine and waits to be killed.
// Usage: node owner.js MODE ENGINE GATE_DIR
const path = require('path');
const tarnwell = require('../../..');

const [mode, library, gates] = process.argv.slice(2);

async function main() {
  const pool = tarnwell.createPool({ size: 2, library, closeGrace: 500 });
  await pool.ready();
  process.stdout.write(`${JSON.stringify(pool.pids)}\n`);
  if (mode === 'close') {
    await Promise.all([pool.run('print a'), pool.run('print b')]);
    await pool.close();
    return;
  }
  const leases = await Promise.all([pool.acquire(), pool.acquire()]);
  const stalled = leases.map((lease, i) =>
    lease.run(`touch ${path.join(gates, `stalled-${i}`)}\nstall ${path.join(gates, 'never')}`).catch(() => {}));
  if (mode === 'force') {
    await pool.close({ force: true });
    await Promise.all(stalled);
  }
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exitCode = 1;
});
