'use strict';

// `tarnwell worker`: a pool of engines taking jobs from a BullMQ queue until
// SIGINT or SIGTERM, which let the running jobs finish (a second signal ends
// them at once).

const USAGE = `Usage: tarnwell worker --redis URL --queue NAME [options]

Takes jobs ({ code, data, want }) from the BullMQ queue NAME on the Redis
server at URL and runs each on a free engine of a pool of N processes.
Needs the packages bullmq and ioredis.

Options:
  --redis URL      redis:// or rediss:// URL, without a password; the
                   password, if any, comes from TARNWELL_REDIS_PASSWORD
  --queue NAME     queue name
  --size N         engine processes (default 1)
  --library PATH   engine library (default: the bundled reference engine)
  --setup TEXT     commands each engine runs at start and after each job's
                   reset (repeatable)
  --timeout MS     break a job's command after MS milliseconds
  --no-reset       keep an engine's data and macros from one job to the next
  -h, --help       show this help

SIGINT or SIGTERM: finish the running jobs, then exit; a second one ends them.
`;

class UsageError extends Error {}

const VALUE_OPTIONS = new Set(['--redis', '--queue', '--size', '--library', '--setup', '--timeout']);

function parseWorkerArguments(argv) {
  const options = { setup: [], size: 1, reset: true, help: false };
  for (let i = 0; i < argv.length; i++) {
    let arg = argv[i];
    let value;
    const equals = arg.indexOf('=');
    if (arg.startsWith('--') && equals > 0) {
      value = arg.slice(equals + 1);
      arg = arg.slice(0, equals);
    }
    if (arg === '-h' || arg === '--help') options.help = true;
    else if (arg === '--no-reset') options.reset = false;
    else if (VALUE_OPTIONS.has(arg)) {
      if (value === undefined) {
        if (i + 1 >= argv.length) throw new UsageError(`${arg} needs a value`);
        value = argv[++i];
      }
      const name = arg.slice(2);
      if (name === 'setup') options.setup.push(value);
      else if (name === 'size' || name === 'timeout') {
        if (!/^[1-9]\d*$/.test(value)) throw new UsageError(`${arg} needs a positive whole number`);
        options[name] = Number(value);
      } else options[name] = value;
    } else throw new UsageError(`unknown option ${arg}`);
  }
  if (options.help) return options;
  if (!options.redis) throw new UsageError('--redis URL is required');
  if (!options.queue) throw new UsageError('--queue NAME is required');
  let url;
  try {
    url = new URL(options.redis);
  } catch {
    throw new UsageError(`--redis needs a redis:// URL, not ${options.redis}`);
  }
  if (url.protocol !== 'redis:' && url.protocol !== 'rediss:') throw new UsageError('--redis needs a redis:// or rediss:// URL');
  // Any user can read a process's arguments; a password belongs in the
  // environment.
  if (url.password) throw new UsageError('put the Redis password in TARNWELL_REDIS_PASSWORD, not in the URL');
  if (process.env.TARNWELL_REDIS_PASSWORD) url.password = process.env.TARNWELL_REDIS_PASSWORD;
  options.connection = url.toString();
  url.password = url.password ? '***' : '';
  options.shownUrl = url.toString();
  return options;
}

async function main(argv, { stdout = process.stdout, stderr = process.stderr } = {}) {
  let options;
  try {
    options = parseWorkerArguments(argv);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    stderr.write(`tarnwell worker: ${error.message}\n${USAGE}`);
    return 2;
  }
  if (options.help) {
    stdout.write(USAGE);
    return 0;
  }
  const { createWorker } = require('../jobs');
  let worker;
  try {
    worker = await createWorker({
      connection: options.connection,
      queue: options.queue,
      reset: options.reset,
      pool: { size: options.size, library: options.library, setup: options.setup, timeout: options.timeout },
    });
  } catch (error) {
    stderr.write(`tarnwell worker: ${error.message}\n`);
    return 2;
  }
  // ioredis reconnects by itself; say what went wrong, once per kind.
  const reported = new Set();
  worker.worker.on('error', (error) => {
    if (reported.has(error.message)) return;
    reported.add(error.message);
    stderr.write(`tarnwell worker: ${error.message}\n`);
  });
  stdout.write(`tarnwell worker: ${options.size} engine${options.size === 1 ? '' : 's'} on queue ${options.queue} at ${options.shownUrl}\n`);
  return new Promise((resolve) => {
    let signals = 0;
    const stop = () => {
      signals += 1;
      worker.close({ force: signals > 1 }).then(() => resolve(0), (error) => {
        stderr.write(`tarnwell worker: ${error.message}\n`);
        resolve(1);
      });
    };
    process.on('SIGINT', stop);
    process.on('SIGTERM', stop);
  });
}

module.exports = { main, parseWorkerArguments, USAGE };
