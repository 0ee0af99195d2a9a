'use strict';

// The parent's handle on one engine process: starts it, sends it calls and
// matches the answers, and turns the process's end into the rejection of
// every call still open on it.

const { fork } = require('child_process');
const path = require('path');
const { codes, tarnwellError, errorFromMessage } = require('../fault');

const CHILD = path.join(__dirname, 'child.js');

function exitText({ code, signal }) {
  return signal ? `ended by ${signal}` : `exited with code ${code}`;
}

class EngineProcess {
  // Resolves with a started engine, or with one whose `startError` says why
  // it could not start (the pool hands that error to the job that draws it,
  // so a pool whose engines cannot start fails its jobs instead of
  // restarting processes in a loop).
  static start(options) {
    return new Promise((resolve) => {
      const engine = new EngineProcess(options, resolve);
      engine.child.send({ type: 'start', options: options.session });
    });
  }

  static failed(error) {
    const engine = Object.create(EngineProcess.prototype);
    Object.assign(engine, { child: null, pid: null, startError: error, exited: { code: null, signal: null },
      methods: [], calls: new Map(), exitListeners: [] });
    engine.whenExited = Promise.resolve();
    return engine;
  }

  constructor(options, onStarted) {
    this.startError = null;
    this.exited = null;
    this.methods = [];
    this.calls = new Map();
    this.nextId = 1;
    this.exitListeners = [];
    this.child = fork(CHILD, [], {
      serialization: 'advanced',
      stdio: ['ignore', 'ignore', 'inherit', 'ipc'],
      execArgv: [],
      env: options.env || process.env,
    });
    this.pid = this.child.pid;
    let started = false;
    // An engine whose start hangs (a library that never returns from its
    // entry point) is killed, so that its jobs fail instead of waiting.
    const startTimer = setTimeout(() => {
      if (started) return;
      this.startError = tarnwellError(codes.START_FAILED,
        `the engine process did not start within ${options.startTimeout} ms`);
      this.kill();
    }, options.startTimeout);
    this.whenExited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        clearTimeout(startTimer);
        this.exited = { code, signal };
        if (!started) {
          started = true;
          this.startError = this.startError ||
            tarnwellError(codes.START_FAILED, `the engine process ${exitText(this.exited)} while starting`);
          onStarted(this);
        }
        const error = tarnwellError(codes.ENGINE_EXITED,
          `the engine process ${this.pid} ${exitText(this.exited)} during the command`,
          { signal: signal || undefined, exitCode: code === null ? undefined : code });
        for (const pending of this.calls.values()) pending.reject(error);
        this.calls.clear();
        for (const listener of this.exitListeners) listener(this.exited);
        resolve(this.exited);
      });
    });
    // A send to a process that has just died fails here; its exit settles
    // the calls.
    this.child.on('error', () => {});
    this.child.on('message', (message) => {
      if (message.type === 'ready' || message.type === 'failed') {
        if (started) return;
        started = true;
        clearTimeout(startTimer);
        if (message.type === 'ready') this.methods = message.methods;
        else this.startError = errorFromMessage(message.error);
        onStarted(this);
        return;
      }
      const pending = this.calls.get(message.id);
      if (pending === undefined) return;
      if (message.type === 'output') {
        if (pending.onOutput) pending.onOutput(message.data);
        return;
      }
      this.calls.delete(message.id);
      if (message.type === 'result') pending.resolve(message.value);
      else pending.reject(errorFromMessage(message.error));
    });
  }

  get alive() {
    return this.exited === null && this.startError === null;
  }

  // { id, promise }: the promise settles with the method's value or error,
  // or with TARNWELL_ENGINE_EXITED when the process ends first.
  call(method, args, { onOutput } = {}) {
    const id = this.nextId++;
    const promise = new Promise((resolve, reject) => {
      if (this.exited !== null) {
        reject(tarnwellError(codes.ENGINE_EXITED, `the engine process ${this.pid} ${exitText(this.exited)}`));
        return;
      }
      this.calls.set(id, { resolve, reject, onOutput });
      this.child.send({ type: 'call', id, method, args, output: Boolean(onOutput) });
    });
    return { id, promise };
  }

  cancel(id) {
    if (this.exited === null) this.child.send({ type: 'cancel', id });
  }

  onExit(listener) {
    this.exitListeners.push(listener);
  }

  kill() {
    if (this.exited === null) this.child.kill('SIGKILL');
  }

  // Asks the process to end its session and exit; kills it when it has not
  // gone within `graceMs` (a command that does not answer its break).
  close(graceMs) {
    if (this.exited !== null) return this.whenExited;
    if (this.child.connected) this.child.send({ type: 'close' });
    const timer = setTimeout(() => this.kill(), graceMs);
    return this.whenExited.finally(() => clearTimeout(timer));
  }
}

module.exports = { EngineProcess };
