'use strict';

// Fixtures of the pool and job-queue suites: deadlines for every wait,
// processes seen from outside through /proc, and a throwaway Redis server
// on a free loopback port with persistence off.
const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');

const REDIS_SERVER = '/usr/bin/redis-server';

// Rejects when `promise` has not settled within `ms`: a lost event fails
// the test instead of hanging it.
function within(ms, promise, what) {
  let timer;
  const deadline = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`no ${what} within ${ms} ms`)), ms);
  });
  return Promise.race([promise, deadline]).finally(() => clearTimeout(timer));
}

// Polls `condition` until it holds; fails after `ms`.
async function waitUntil(condition, ms, what) {
  const end = Date.now() + ms;
  while (!(await condition())) {
    if (Date.now() > end) throw new Error(`${what} did not happen within ${ms} ms`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// True once process `pid` has ended: gone, or a zombie its new parent has
// not reaped yet.
function processEnded(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
  } catch (error) {
    if (error.code === 'ENOENT') return true;
    throw error;
  }
}

// The pids of the living children of `pid`, read from /proc.
function childrenOf(pid) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === pid && fields[0] !== 'Z') found.push(Number(entry));
    } catch {
      // Ended while we looked.
    }
  }
  return found;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const hasRedis = () => fs.existsSync(REDIS_SERVER);

// Starts redis-server on 127.0.0.1 and a free port, with no snapshots and
// no append-only file; resolves with { url, stop }.
async function startRedis() {
  const port = await freePort();
  const child = spawn(REDIS_SERVER, ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
    '--protected-mode', 'yes', '--dir', require('os').tmpdir()], { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await within(20000, new Promise((resolve, reject) => {
    child.stdout.on('data', (data) => {
      log += data;
      if (/Ready to accept connections/.test(log)) resolve();
    });
    child.once('exit', (code) => reject(new Error(`redis-server exited with ${code}: ${log}`)));
  }), 'redis-server start');
  child.stdout.resume();
  return {
    url: `redis://127.0.0.1:${port}`,
    port,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

module.exports = { within, waitUntil, processEnded, childrenOf, hasRedis, startRedis, REDIS_SERVER };
