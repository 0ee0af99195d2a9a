'use strict';

// `tarnwell mcp` driven by the SDK's own Client over stdio, against the
// reference engine: the tools, an analysis, progress and cancellation, the
// limits, and every way out of the root or into the system it refuses.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

const { startServer } = require('./mcp-client');
const { ROOT } = require('./helpers');

const MAX_OUTPUT = 20000;

function makeRoot() {
  const outside = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-mcp-outside-')));
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-mcp-root-')));
  fs.writeFileSync(path.join(outside, 'secret.csv'), 'a\n1\n');
  fs.symlinkSync(outside, path.join(root, 'out'));
  fs.symlinkSync(path.join(outside, 'secret.csv'), path.join(root, 'secret.csv'));
  return { root, outside, remove: () => [root, outside].forEach((dir) => fs.rmSync(dir, { recursive: true, force: true })) };
}

describe('tarnwell mcp over stdio', () => {
  let dirs;
  let server;
  before(async () => {
    dirs = makeRoot();
    // No --root: the folder it starts in is the root.
    server = await startServer({ args: ['--max-output', String(MAX_OUTPUT)], cwd: dirs.root });
  });
  after(async () => {
    if (server) await server.close();
    dirs.remove();
  });

  const run = (commands, extra = {}) => server.call('run_commands', { commands, ...extra });

  test('lists its tools, each with an input schema and a description, and the dataset resource', async () => {
    const { tools } = await server.client.listTools();
    const expected = ['run_commands', 'describe_dataset', 'get_rows', 'summarize', 'get_results', 'load_data', 'save_data'];
    if (typeof require(path.join(ROOT, 'index.js')).getGraph === 'function') expected.push('get_graph');
    assert.deepStrictEqual(tools.map((tool) => tool.name).sort(), expected.sort());
    for (const tool of tools) {
      assert.strictEqual(tool.inputSchema.type, 'object', tool.name);
      assert.ok(tool.description.length > 40, tool.name);
    }
    const runTool = tools.find((tool) => tool.name === 'run_commands');
    assert.deepStrictEqual(runTool.inputSchema.required, ['commands']);
    assert.ok(runTool.outputSchema.properties.returnCode);
    const { resources } = await server.client.listResources();
    assert.deepStrictEqual(resources.map((resource) => resource.uri), ['tarnwell://dataset']);
  });

  test('a small analysis: load, describe, summarize, regress, results, rows, save', async () => {
    const made = await run('use households, clear\nsave hh, replace');
    assert.strictEqual(made.structuredContent.returnCode, 0, made.content[0].text);

    const loaded = await server.call('load_data', { file: 'hh.dta', clear: true });
    assert.deepStrictEqual(loaded.structuredContent, { file: 'hh.dta', observations: 120, variables: 6 });

    const described = (await server.call('describe_dataset', {})).structuredContent;
    assert.strictEqual(described.observations, 120);
    assert.strictEqual(described.source, 'hh.dta');
    assert.deepStrictEqual(described.variables.find((v) => v.name === 'region'),
      { name: 'region', type: 'byte', format: '%9.0g', valueLabel: 'regionlbl', label: 'Region of residence' });

    // The summarize tool reads r() aside and puts the caller's r() back.
    await run('summarize income');
    const before = (await server.call('get_results', { kind: 'r' })).structuredContent;
    const summary = (await server.call('summarize', { vars: ['inc*', 'town', 'size'] })).structuredContent.variables;
    assert.deepStrictEqual(summary.map((v) => [v.name, v.type, v.obs]), [['income', 'number', 118], ['town', 'string', 0], ['size', 'number', 120]]);
    assert.strictEqual(summary[0].mean, before.scalars.mean);
    assert.strictEqual(summary[0].sd, before.scalars.sd);
    assert.strictEqual(summary[1].mean, null);
    assert.deepStrictEqual((await server.call('get_results', { kind: 'r' })).structuredContent, before);

    const regressed = await run('regress income size head_age');
    assert.strictEqual(regressed.isError, undefined);
    assert.match(regressed.structuredContent.output, /Number of obs\s+=\s+118/);
    const e = (await server.call('get_results', { kind: 'e' })).structuredContent;
    assert.strictEqual(e.scalars.N, 118);
    assert.strictEqual(e.macros.depvar, 'income');
    assert.deepStrictEqual(e.matrices.b.columns, ['size', 'head_age', '_cons']);
    assert.strictEqual(typeof e.matrices.b.values[0][0], 'number');

    const rows = (await server.call('get_rows', { vars: ['hhid', 'region', 'income'], first: 2, last: 3, labels: true })).structuredContent;
    assert.deepStrictEqual(rows.columns.map((c) => c.type), ['number', 'number', 'number']);
    assert.deepStrictEqual(rows.rows.map((row) => [row.hhid, row.region, row.income]), [[2, 'South', rows.rows[0].income], [3, 'East', null]]);

    const saved = await server.call('save_data', { file: 'result', replace: true });
    assert.deepStrictEqual(saved.structuredContent, { file: 'result.dta', bytes: fs.statSync(path.join(dirs.root, 'result.dta')).size });

    const resource = await server.client.readResource({ uri: 'tarnwell://dataset' });
    assert.strictEqual(JSON.parse(resource.contents[0].text).observations, 120);

    const failed = await run('summarize nosuchvar');
    assert.strictEqual(failed.isError, true);
    assert.strictEqual(failed.structuredContent.returnCode, 111);
    assert.match(failed.structuredContent.message, /nosuchvar/);
  });

  test('progress carries the output while a command runs; the client cancelling breaks the command', async () => {
    const controller = new AbortController();
    const messages = [];
    const outcome = await server.client
      .callTool({ name: 'run_commands', arguments: { commands: 'display "started"\nwhile 1 {\n}', timeout_seconds: 600 } }, undefined, {
        signal: controller.signal,
        timeout: 60000,
        onprogress: (update) => {
          messages.push(update.message);
          if (messages.join('').includes('started\n')) controller.abort();
        },
      })
      .then(() => 'answered', (error) => error);
    assert.ok(outcome instanceof Error, `the cancelled call ${outcome}`);
    assert.strictEqual(messages.join(''), 'started\n');
    // Calls reach the engine one at a time: this one is answered only once
    // the endless loop has been broken.
    const after = await run('display "after"');
    assert.strictEqual(after.structuredContent.output, 'after\n');
  });

  test('a loop that never ends is broken at the time limit', async () => {
    const result = await run('while 1 {\n}', { timeout_seconds: 1 });
    assert.strictEqual(result.isError, true);
    assert.strictEqual(result.structuredContent.stopped, 'time limit');
    assert.strictEqual(result.structuredContent.returnCode, 1);
    assert.match(result.content[0].text, /time limit/);
  });

  test('100 MB of output: the reply is cut at --max-output and the command broken', async () => {
    const line = 'x'.repeat(99);
    const result = await run(`forvalues i = 1/1000000 {\n  display "${line}"\n}`);
    const { output, cutBytes, stopped } = result.structuredContent;
    assert.ok(Buffer.byteLength(output) <= MAX_OUTPUT && Buffer.byteLength(output) > MAX_OUTPUT - 100, `${Buffer.byteLength(output)} bytes kept`);
    assert.ok(cutBytes > 0);
    assert.strictEqual(stopped, 'output limit');
    assert.match(result.content[0].text, /output cut: \d+ more bytes not shown/);
  });

  test('every escape is refused with a clear tool error, and nothing of the call runs', async () => {
    await run('global ran no');
    for (const [commands, pattern] of [
      ['use ../../etc/passwd', /"..\/..\/etc\/passwd" \(in "use"\) is outside the folder/],
      ['local up ..\nuse `up\'/`up\'/etc/passwd', /names a file and holds a macro/],
      ['global d /etc\nuse $d/passwd', /names a file and holds a macro/],
      ['import delimited out/secret.csv, clear', /"out\/secret.csv" \(in "import"\) is outside/],
      ['import delimited secret, clear', /"secret" \(in "import"\) is outside/],
      ['quietly !ls', /"!" reaches the operating system.*--allow-shell/],
      ['cap sh ls', /"shell" reaches the operating system.*--allow-shell/],
      ['forvalues i = 1/3 {\n  quietly {\n    capture noisily shel ls\n  }\n}', /"shell" reaches/],
      ['rm hh.dta', /"rm" reaches the operating system/],
    ]) {
      const result = await run(`global ran yes\n${commands}`);
      assert.strictEqual(result.isError, true, commands);
      assert.match(result.content[0].text, /^Refused, nothing was run: /, commands);
      assert.match(result.content[0].text, pattern, commands);
    }
    for (const [tool, file] of [['load_data', '../../etc/passwd'], ['load_data', 'out/secret.csv'], ['save_data', '/tmp/leak.dta']]) {
      const result = await server.call(tool, { file });
      assert.strictEqual(result.isError, true, file);
      assert.match(result.content[0].text, /^Refused, nothing was run: .* is outside the folder/, file);
    }
    assert.strictEqual((await run('display "[$ran]"')).structuredContent.output, '[no]\n');
  });
});

describe('tarnwell mcp --allow-shell', () => {
  test('shell commands pass the guard and reach the engine, which here does not know them', async () => {
    const dirs = makeRoot();
    const server = await startServer({ args: ['--root', dirs.root, '--allow-shell'], cwd: os.tmpdir() });
    try {
      const result = await server.call('run_commands', { commands: 'sh ls' });
      assert.strictEqual(result.structuredContent.returnCode, 199);
      assert.match(result.structuredContent.message, /command sh is unrecognized/);
      // Files still stay under the root.
      const outside = await server.call('run_commands', { commands: 'use ../x' });
      assert.match(outside.content[0].text, /^Refused, nothing was run: .* outside the folder/);
    } finally {
      await server.close();
      dirs.remove();
    }
  });
});

describe('tarnwell mcp in process', () => {
  const { loadSdk } = require('../../lib/mcp/main');
  const { createServer } = require('../../lib/mcp/server');
  const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
  const { InMemoryTransport } = require('@modelcontextprotocol/sdk/inMemory.js');

  async function connect(tarnwell) {
    const { sdk, z } = loadSdk();
    const server = createServer({ sdk, z, tarnwell, root: os.tmpdir() });
    const [clientSide, serverSide] = InMemoryTransport.createLinkedPair();
    await server.connect(serverSide);
    const client = new Client({ name: 'tarnwell-tests', version: '1.0.0' });
    await client.connect(clientSide);
    return client;
  }

  test('get_graph is offered only where the package draws graphs, and answers with an image', async () => {
    const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
    const asked = [];
    const client = await connect({
      getGraph: async (name, options) => {
        asked.push([name, options.format]);
        return options.format === 'svg' ? '<svg xmlns="http://www.w3.org/2000/svg"/>' : png;
      },
    });
    try {
      const first = await client.callTool({ name: 'get_graph', arguments: {} });
      assert.deepStrictEqual(first.content, [{ type: 'image', mimeType: 'image/png', data: png.toString('base64') }]);
      const named = await client.callTool({ name: 'get_graph', arguments: { name: 'g1', format: 'svg' } });
      assert.strictEqual(named.content[0].mimeType, 'image/svg+xml');
      assert.strictEqual(Buffer.from(named.content[0].data, 'base64').toString(), '<svg xmlns="http://www.w3.org/2000/svg"/>');
      assert.deepStrictEqual(asked, [[undefined, 'png'], ['g1', 'svg']]);
    } finally {
      await client.close();
    }
    const without = await connect({});
    try {
      assert.ok(!(await without.listTools()).tools.some((tool) => tool.name === 'get_graph'));
    } finally {
      await without.close();
    }
  });

  test('a missing SDK is named with the command that installs it', () => {
    const missing = () => {
      const error = new Error("Cannot find module '@modelcontextprotocol/sdk/server/mcp.js'");
      error.code = 'MODULE_NOT_FOUND';
      throw error;
    };
    assert.throws(() => loadSdk(missing), /needs the packages @modelcontextprotocol\/sdk and zod.*npm install @modelcontextprotocol\/sdk zod/);
  });
});
