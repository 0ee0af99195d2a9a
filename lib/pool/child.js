'use strict';

// One engine process of a pool. It opens a session, runs the pool's setup
// commands, then answers the parent's calls over the IPC channel. It never
// outlives its parent: when the channel closes without a `close` message
// (the parent was killed, or exited without closing the pool) it kills
// itself at once, since a command may be running that ignores breaks and a
// graceful shutdown would wait for it.

const tarnwell = require('../../index.js');
const { codes, tarnwellError, errorToMessage } = require('../fault');
const { ENGINE_CALLS } = require('../session');

const RESET_COMMANDS = 'clear all\nmacro drop _all';

let session = null;
let setup = [];
let closing = false;
// Call id -> AbortController of a running `run`.
const running = new Map();

// Ctrl-C in a terminal reaches the whole process group; what it means for
// the jobs (drain, or break and end) is the owner's decision.
process.on('SIGINT', () => {});

process.on('disconnect', () => {
  if (!closing) process.kill(process.pid, 'SIGKILL');
});

function send(message) {
  if (process.connected) process.send(message);
}

async function runSetup() {
  for (const code of setup) {
    const result = await session.run(code);
    if (result.returnCode !== 0) {
      throw tarnwellError(codes.START_FAILED,
        `a setup command failed: ${result.message || `r(${result.returnCode});`}`,
        { returnCode: result.returnCode, output: result.output });
    }
  }
}

const methods = {
  run(id, [code, options = {}], wantsOutput) {
    const controller = new AbortController();
    running.set(id, controller);
    const onOutput = wantsOutput ? (data) => send({ type: 'output', id, data }) : undefined;
    return session.run(code, { echo: options.echo, signal: controller.signal, onOutput })
      .finally(() => running.delete(id));
  },
  async reset() {
    const result = await session.run(RESET_COMMANDS);
    if (result.returnCode !== 0) {
      throw tarnwellError(codes.ENGINE_ERROR, `the reset failed: ${result.message}`,
        { returnCode: result.returnCode, output: result.output });
    }
    await runSetup();
  },
};

async function start(options) {
  try {
    session = await tarnwell.open(options);
    setup = options.setup;
    await runSetup();
    const offered = ENGINE_CALLS.filter((name) => typeof session[name] === 'function');
    for (const name of offered) methods[name] = (id, args) => session[name](...args);
    send({ type: 'ready', methods: offered });
  } catch (error) {
    send({ type: 'failed', error: errorToMessage(error) });
    closing = true;
    process.exit(1);
  }
}

async function call({ id, method, args, output }) {
  try {
    if (!Object.prototype.hasOwnProperty.call(methods, method)) {
      throw tarnwellError(codes.INVALID_ARGUMENT, `the engine process has no method ${method}`, {}, TypeError);
    }
    const value = await methods[method](id, args, output);
    send({ type: 'result', id, value });
  } catch (error) {
    send({ type: 'error', id, error: errorToMessage(error) });
  }
}

process.on('message', (message) => {
  switch (message.type) {
    case 'start':
      start(message.options);
      break;
    case 'call':
      call(message);
      break;
    case 'cancel': {
      const controller = running.get(message.id);
      if (controller) controller.abort();
      break;
    }
    case 'close':
      closing = true;
      for (const controller of running.values()) controller.abort();
      Promise.resolve(session && session.close()).finally(() => process.exit(0));
      break;
    default:
      break;
  }
});
