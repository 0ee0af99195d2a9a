'use strict';

// Every message `tarnwell mcp` sends, checked against the protocol's own
// schemas as the SDK ships them: each response against the result schema of
// the request it answers, each notification against the server's
// notifications, and every message against the JSON-RPC envelope.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const types = require('@modelcontextprotocol/sdk/types.js');

const { startServer, REQUEST_DEADLINE_MS } = require('./mcp-client');

const RESULT_SCHEMAS = {
  initialize: types.InitializeResultSchema,
  'tools/list': types.ListToolsResultSchema,
  'tools/call': types.CallToolResultSchema,
  'resources/list': types.ListResourcesResultSchema,
  'resources/templates/list': types.ListResourceTemplatesResultSchema,
  'resources/read': types.ReadResourceResultSchema,
  ping: types.EmptyResultSchema,
};

function strictParse(schema, value, what) {
  const parsed = schema.safeParse(value);
  assert.ok(parsed.success, `${what}: ${parsed.success ? '' : parsed.error.message}\n${JSON.stringify(value).slice(0, 500)}`);
}

test('each message the server sends matches the protocol schema for its type', async () => {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-mcp-schema-')));
  const server = await startServer({ args: ['--root', root], cwd: root });
  try {
    const { client, call } = server;
    await client.listTools();
    await client.ping();
    await client.listResources();
    await client.listResourceTemplates();
    await call('run_commands', { commands: 'use households, clear\nsummarize income' }, { onprogress: () => {} });
    await call('run_commands', { commands: 'regress income nosuchvar' });
    await call('run_commands', { commands: 'shell ls' });
    await call('describe_dataset', {});
    await call('get_rows', { vars: ['town', 'income'], last: 3 });
    await call('summarize', {});
    await call('get_results', { kind: 'r' });
    await call('save_data', { file: 'copy', replace: true });
    await call('load_data', { file: 'copy.dta', clear: true });
    await client.readResource({ uri: 'tarnwell://dataset' });
    // Errors of the protocol itself: an unknown tool, an unknown method.
    await assert.rejects(client.request({ method: 'prompts/list', params: {} }, types.ListPromptsResultSchema, { timeout: REQUEST_DEADLINE_MS }));
    const unknown = await call('no_such_tool', {});
    assert.strictEqual(unknown.isError, true);

    const methods = new Map(server.transport.sent.filter((m) => m.method && m.id !== undefined).map((m) => [m.id, m.method]));
    const seen = new Set();
    for (const message of server.transport.received) {
      strictParse(types.JSONRPCMessageSchema, message, 'JSON-RPC message');
      if (message.method !== undefined) {
        assert.strictEqual(message.id, undefined, `the server sent a request: ${message.method}`);
        strictParse(types.ServerNotificationSchema, message, message.method);
        seen.add(message.method);
      } else if (message.error !== undefined) {
        strictParse(types.JSONRPCErrorResponseSchema, message, `error for ${methods.get(message.id)}`);
        seen.add('error');
      } else {
        const method = methods.get(message.id);
        assert.ok(RESULT_SCHEMAS[method], `a response to ${method}`);
        strictParse(types.JSONRPCResultResponseSchema, message, `response to ${method}`);
        strictParse(RESULT_SCHEMAS[method], message.result, `result of ${method}`);
        strictParse(types.ServerResultSchema, message.result, `result of ${method}`);
        seen.add(method);
      }
    }
    assert.deepStrictEqual([...seen].sort(), [...Object.keys(RESULT_SCHEMAS), 'error', 'notifications/progress'].sort());
  } finally {
    await server.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
