// The session object, the pool and the job queue, typed from the ES module
// face: `await using` disposes a session, a pool and a lease.
import { open, createPool, createWorker, submit } from 'tarnwell';
import type { JobResult, Lease, Pool, Session, TarnwellError } from 'tarnwell';

{
  await using session: Session = await open({ quiet: true });
  const result = await session.run('display 1', { signal: AbortSignal.timeout(1000) });
  const rows = await session.getDataRows({ vars: ['price'], first: 1, last: 5 });
  console.log(result.returnCode, rows.columns, session.closed);
  session.execute('display 2', { echo: true, onEvent: (event) => console.log(event.type) }).cancel();
}

await using pool: Pool = createPool({ size: 2, setup: ['use households'], maxQueue: 100, timeout: 5000 });
await pool.ready();
const ran = await pool.run('summarize', { timeout: 1000 });
console.log(ran.message, pool.pids.length, pool.pending);
{
  await using lease: Lease = await pool.acquire();
  console.log((await lease.getResults('r')).scalars, lease.pid);
}
const lease = await pool.acquire({ signal: AbortSignal.timeout(100) });
await lease.release({ reset: true });

const worker = await createWorker({ connection: 'redis://127.0.0.1:6379', queue: 'analyses', pool });
const done: JobResult = await submit('analyses', { code: 'display 1', want: { r: true, data: ['x'] } },
  { connection: 'redis://127.0.0.1:6379' });
console.log(done.jobId, done.log, done.r?.scalars);
await worker.close({ force: false });

try {
  await pool.run('x');
} catch (error) {
  const failure = error as TarnwellError;
  if (failure.code === 'TARNWELL_ENGINE_EXITED') console.log(failure.signal);
}
await pool.close({ force: true });
