'use strict';

// Starts `tarnwell mcp` as a child and connects the SDK's own Client to it
// over stdio. The transport records every message the server sends, so a
// suite can check them against the protocol's schemas.
const path = require('path');
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const { ROOT, referenceEnginePath } = require('./helpers');

// No single request of the suites takes near this long; a lost reply fails
// the test instead of hanging it.
const REQUEST_DEADLINE_MS = 60000;

class RecordingTransport {
  constructor(inner) {
    this.inner = inner;
    this.received = [];
    this.sent = [];
  }
  async start() {
    this.inner.onmessage = (message) => {
      this.received.push(message);
      if (this.onmessage) this.onmessage(message);
    };
    this.inner.onclose = () => this.onclose && this.onclose();
    this.inner.onerror = (error) => this.onerror && this.onerror(error);
    return this.inner.start();
  }
  send(message, options) {
    this.sent.push(message);
    return this.inner.send(message, options);
  }
  close() {
    return this.inner.close();
  }
  get stderr() {
    return this.inner.stderr;
  }
}

async function startServer({ args = [], cwd }) {
  const inner = new StdioClientTransport({
    command: process.execPath,
    args: [path.join(ROOT, 'bin', 'tarnwell.js'), 'mcp', '--library', referenceEnginePath, ...args],
    cwd,
    env: { ...process.env },
    stderr: 'pipe',
  });
  const transport = new RecordingTransport(inner);
  let stderr = '';
  if (inner.stderr) inner.stderr.on('data', (chunk) => (stderr += chunk));
  const client = new Client({ name: 'tarnwell-tests', version: '1.0.0' });
  await client.connect(transport, { timeout: REQUEST_DEADLINE_MS });
  const call = (name, args, options = {}) =>
    client.callTool({ name, arguments: args }, undefined, { timeout: REQUEST_DEADLINE_MS, ...options });
  return { client, transport, call, stderr: () => stderr, close: () => client.close() };
}

module.exports = { startServer, REQUEST_DEADLINE_MS };
