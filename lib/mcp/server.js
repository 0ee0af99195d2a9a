'use strict';

// The tools, resources and limits of `tarnwell mcp`: one engine session
// behind the Model Context Protocol. Tool calls reach the engine one at a
// time, in the order they arrive, so a time limit measures a call's own
// command and a break can only hit the command of the call that asked.

const fs = require('fs');
const path = require('path');

const { checkCommands, resolveInside, Refusal } = require('./guard');
const { engineMessage } = require('../errors');

const LIMITS = Object.freeze({
  // seconds a tool call may take, unless it asks for another limit
  defaultSeconds: 60,
  // the most a call may ask for
  maxSeconds: 600,
  // bytes of command output a reply carries (--max-output)
  defaultOutputBytes: 100000,
  // a command that prints this many times the output limit is broken
  runawayFactor: 100,
  // rows one get_rows call returns
  maxRows: 1000,
  // variables one summarize call reads
  maxSummaryVariables: 500,
  // after a break, how long to wait for the engine to stop before replying
  stopGraceMs: 10000,
});

const NAME = /^[A-Za-z_][A-Za-z0-9_]{0,31}$/;
const VARLIST_WORD = /^[A-Za-z_*?~][A-Za-z0-9_*?~]*(?:-[A-Za-z_][A-Za-z0-9_]*)?$/;
// What the engine would expand or end inside a quoted file name.
const UNQUOTABLE = /["'`$\r\n\0]/;
// Keeps this much of the end of a long output, for the engine's message.
const TAIL_CHARS = 4096;
const HOLD_NAME = 'tarnwell_mcp';

// One call at a time; a call whose client cancelled it while it waited
// never reaches the engine.
class EngineQueue {
  constructor() {
    this.tail = Promise.resolve();
  }
  run(task) {
    const result = this.tail.then(task);
    this.tail = result.then(() => {}, () => {});
    return result;
  }
}

function textResult(text, structuredContent, isError = false) {
  const result = { content: [{ type: 'text', text }] };
  if (structuredContent !== undefined) result.structuredContent = structuredContent;
  if (isError) result.isError = true;
  return result;
}

function errorResult(message) {
  return textResult(message, undefined, true);
}

function byteLength(text) {
  return Buffer.byteLength(text, 'utf8');
}

// The first `bytes` bytes of `text`, never splitting a character.
function headBytes(text, bytes) {
  const buffer = Buffer.from(text, 'utf8');
  if (buffer.length <= bytes) return text;
  let end = bytes;
  while (end > 0 && (buffer[end] & 0xc0) === 0x80) end--;
  return buffer.subarray(0, end).toString('utf8');
}

function secondsOf(timeoutSeconds) {
  return timeoutSeconds === undefined ? LIMITS.defaultSeconds : timeoutSeconds;
}

/**
 * Builds the server. `tarnwell` is the package (or anything with its
 * functions), `root` the real path of the folder files stay under.
 */
function createServer({ sdk, z, tarnwell, root, allowShell = false, maxOutput = LIMITS.defaultOutputBytes, version = '0.0.0' }) {
  const queue = new EngineQueue();
  const server = new sdk.McpServer(
    { name: 'tarnwell', version },
    {
      capabilities: { resources: {}, tools: {} },
      instructions:
        'Runs statistical commands in one engine session (the dataset and results persist between calls). ' +
        `Files are read and written only under ${root}; commands that reach the operating system are ` +
        `${allowShell ? 'allowed' : 'refused'}. Each call has a time limit (default ${LIMITS.defaultSeconds} s, ` +
        `at most ${LIMITS.maxSeconds} s) and replies with at most ${maxOutput} bytes of output.`,
    }
  );

  const timeoutSchema = z
    .number()
    .positive()
    .max(LIMITS.maxSeconds)
    .optional()
    .describe(`Seconds before the command is broken (default ${LIMITS.defaultSeconds}, at most ${LIMITS.maxSeconds}).`);

  // Runs `code` after the guard has passed it, and replies with what it
  // printed. Breaks the command on the client's cancel, the time limit or
  // runaway output.
  async function runChecked(code, { timeoutSeconds, extra }) {
    try {
      checkCommands(code, { root, cwd: process.cwd(), allowShell });
    } catch (error) {
      if (error instanceof Refusal) return { refused: error.message };
      throw error;
    }
    return queue.run(() => runEngine(code, secondsOf(timeoutSeconds), extra));
  }

  function runEngine(code, seconds, extra) {
    const signal = extra && extra.signal;
    if (signal && signal.aborted) return Promise.resolve({ returnCode: -1, output: '', cutBytes: 0, message: '', stopped: 'cancelled' });
    const progressToken = extra && extra._meta ? extra._meta.progressToken : undefined;
    return new Promise((resolve) => {
      let kept = '';
      let keptBytes = 0;
      let totalBytes = 0;
      let tail = '';
      let stopped = null;
      let request = null;
      let graceTimer = null;
      let finished = false;
      const finish = (returnCode) => {
        if (finished) return;
        finished = true;
        clearTimeout(timer);
        clearTimeout(graceTimer);
        if (signal) signal.removeEventListener('abort', onCancel);
        resolve({
          returnCode,
          output: kept,
          cutBytes: totalBytes - keptBytes,
          message: returnCode === 0 ? '' : engineMessage(tail),
          stopped,
        });
      };
      const stop = (why) => {
        if (stopped !== null || finished) return;
        stopped = why;
        request.cancel();
        // An engine that does not look at its break flag still gets an
        // answer to the client; its command finishes in the queue.
        graceTimer = setTimeout(() => finish(1), LIMITS.stopGraceMs);
      };
      const onCancel = () => stop('cancelled');
      const timer = setTimeout(() => stop('time limit'), seconds * 1000);
      request = tarnwell.execute(code, false, (event) => {
        if (event.type !== 'output') {
          finish(event.returnCode);
          return;
        }
        const data = event.data;
        totalBytes += byteLength(data);
        tail = (tail + data).slice(-TAIL_CHARS);
        if (keptBytes < maxOutput) {
          const piece = headBytes(data, maxOutput - keptBytes);
          kept += piece;
          keptBytes += byteLength(piece);
          if (progressToken !== undefined && piece !== '') {
            extra
              .sendNotification({
                method: 'notifications/progress',
                params: { progressToken, progress: keptBytes, message: piece },
              })
              .catch(() => {});
          }
        }
        if (totalBytes > maxOutput * LIMITS.runawayFactor) stop('output limit');
      });
      if (signal) signal.addEventListener('abort', onCancel, { once: true });
    });
  }

  function describeRun(result) {
    let text = result.output;
    const notes = [];
    if (result.cutBytes > 0) notes.push(`[output cut: ${result.cutBytes} more bytes not shown (limit ${maxOutput} bytes)]`);
    if (result.stopped === 'time limit') notes.push('[stopped: the command reached its time limit and was broken]');
    if (result.stopped === 'output limit') {
      notes.push(`[stopped: the command printed more than ${maxOutput * LIMITS.runawayFactor} bytes and was broken]`);
    }
    // The engine runs in the root; a command that left it is put back.
    if (!isInside(process.cwd(), root)) {
      process.chdir(root);
      notes.push(`[the engine's folder was outside ${root}; it is back at ${root}]`);
    }
    if (result.returnCode !== 0 && result.message !== '') notes.push(`[return code ${result.returnCode}: ${result.message}]`);
    else if (result.returnCode !== 0) notes.push(`[return code ${result.returnCode}]`);
    if (notes.length > 0) text += `${text === '' || text.endsWith('\n') ? '' : '\n'}${notes.join('\n')}`;
    return text;
  }

  const runOutput = {
    returnCode: z.number().int().describe('0 for success; the engine return code otherwise (1 when broken).'),
    output: z.string().describe(`What the commands printed, cut at ${maxOutput} bytes.`),
    cutBytes: z.number().int().describe('Bytes of output left out of "output".'),
    message: z.string().describe('The engine\'s own message for a failure, "" on success.'),
    stopped: z.enum(['time limit', 'output limit', 'cancelled']).nullable().describe('Why the command was broken, or null.'),
  };

  server.registerTool(
    'run_commands',
    {
      title: 'Run commands',
      description:
        'Runs command text in the engine session, like a do-file: one command per line; loops and if blocks ' +
        'with { } work. The dataset, macros and stored results stay for later calls. Returns the return code ' +
        'and the output; it stops at the first failing command. File names must be written out (no macros) ' +
        `and stay under ${root}; shell commands are ${allowShell ? 'allowed' : 'refused'}.`,
      inputSchema: {
        commands: z.string().min(1).describe('The commands, e.g. "use households, clear\\nregress income size".'),
        timeout_seconds: timeoutSchema,
      },
      outputSchema: runOutput,
      annotations: { destructiveHint: true, openWorldHint: false },
    },
    async ({ commands, timeout_seconds: timeoutSeconds }, extra) => {
      const result = await runChecked(commands, { timeoutSeconds, extra });
      if (result.refused) return errorResult(`Refused, nothing was run: ${result.refused}`);
      return textResult(describeRun(result), result, result.returnCode !== 0);
    }
  );

  const variableSchema = z.object({
    name: z.string(),
    type: z.string().describe('Storage type, e.g. "double" or "str14".'),
    format: z.string(),
    valueLabel: z.string().nullable(),
    label: z.string().nullable(),
  });
  const overviewSchema = {
    observations: z.number().int(),
    source: z.string().describe('The file the data came from, or "".'),
    sortedBy: z.string().nullable(),
    variables: z.array(variableSchema),
  };

  function overview() {
    const info = tarnwell.getDatasetInfo();
    const variables = tarnwell.getVarMetadata();
    return {
      observations: info ? info.observations : 0,
      source: info ? info.source : '',
      sortedBy: info ? info.sortedBy : null,
      variables: variables.map(({ name, type, format, valueLabel, label }) => ({ name, type, format, valueLabel, label })),
    };
  }

  function jsonText(value) {
    const text = JSON.stringify(value, null, 1);
    return byteLength(text) <= maxOutput ? text : `${headBytes(text, maxOutput)}\n[cut at ${maxOutput} bytes; the structured content is whole]`;
  }

  // Runs a query in turn with the engine, breaking it at the time limit.
  function query(task, seconds = LIMITS.defaultSeconds) {
    return queue.run(async () => {
      let timer;
      const limit = new Promise((resolve, reject) => {
        timer = setTimeout(() => {
          tarnwell.setBreak();
          reject(new Error(`the query reached its time limit of ${seconds} s and was broken`));
        }, seconds * 1000);
      });
      try {
        return await Promise.race([task(), limit]);
      } finally {
        clearTimeout(timer);
      }
    });
  }

  async function queryTool(task) {
    try {
      const value = await query(task);
      return textResult(jsonText(value), value);
    } catch (error) {
      return errorResult(error.message);
    }
  }

  server.registerTool(
    'describe_dataset',
    {
      title: 'Describe the dataset',
      description:
        'The dataset in memory: number of observations, the file it came from, the sort order, and each ' +
        'variable with its storage type, display format, value label and variable label.',
      inputSchema: {},
      outputSchema: overviewSchema,
      annotations: { readOnlyHint: true },
    },
    async () => queryTool(async () => overview())
  );

  const varsSchema = z
    .array(z.string().regex(VARLIST_WORD))
    .max(LIMITS.maxSummaryVariables)
    .optional()
    .describe('Variable names (abbreviations, * ? patterns and a-b ranges work); all variables when left out.');

  server.registerTool(
    'get_rows',
    {
      title: 'Get rows',
      description:
        `Rows of the dataset as typed values (numbers, strings, null for missing), at most ${LIMITS.maxRows} ` +
        'rows a call. Observations count from 1.',
      inputSchema: {
        vars: varsSchema,
        first: z.number().int().min(1).optional().describe('First observation (default 1).'),
        last: z.number().int().min(1).optional().describe(`Last observation (default first + 99; past the end reads to the end).`),
        labels: z.boolean().optional().describe('true shows value labels in place of their codes.'),
      },
      outputSchema: {
        first: z.number().int(),
        columns: z.array(z.object({ name: z.string(), type: z.enum(['number', 'string']), storage: z.string() })),
        rows: z.array(z.record(z.string(), z.union([z.number(), z.string(), z.null()]))),
        rowsCut: z.number().int().describe('Rows left out to keep the reply under the output limit.'),
      },
      annotations: { readOnlyHint: true },
    },
    async ({ vars, first = 1, last, labels = false }) => {
      const end = last === undefined ? first + 99 : last;
      if (end < first) return errorResult('last must not be below first');
      if (end - first + 1 > LIMITS.maxRows) return errorResult(`at most ${LIMITS.maxRows} rows a call; ask for a smaller range`);
      return queryTool(async () => {
        const columns = await tarnwell.getData({ vars, first, last: end, labels });
        const count = columns.length > 0 ? columns[0].values.length : 0;
        let rows = [];
        for (let i = 0; i < count; i++) {
          const row = {};
          for (const column of columns) {
            Object.defineProperty(row, column.name, { value: column.values[i], enumerable: true, writable: true, configurable: true });
          }
          rows.push(row);
        }
        let rowsCut = 0;
        while (rows.length > 1 && byteLength(JSON.stringify(rows)) > maxOutput) {
          const keep = Math.floor(rows.length / 2);
          rowsCut += rows.length - keep;
          rows = rows.slice(0, keep);
        }
        return {
          first,
          columns: columns.map(({ name, type, storage }) => ({ name, type, storage })),
          rows,
          rowsCut,
        };
      });
    }
  );

  const statistic = z.number().nullable();
  server.registerTool(
    'summarize',
    {
      title: 'Summary statistics',
      description:
        'Number of non-missing values, mean, standard deviation, minimum and maximum of chosen variables ' +
        '(strings show 0 observations). Stored results r() are left as they were.',
      inputSchema: { vars: varsSchema },
      outputSchema: {
        variables: z.array(
          z.object({ name: z.string(), type: z.enum(['number', 'string']), obs: z.number().int(), mean: statistic, sd: statistic, min: statistic, max: statistic })
        ),
      },
      annotations: { readOnlyHint: true },
    },
    async ({ vars }) => queryTool(() => summarize(vars))
  );

  async function summarize(vars) {
    // Zero rows of every chosen variable: the names in full and the types.
    const columns = await tarnwell.getData({ vars, first: 1, last: 0 });
    if (columns.length > LIMITS.maxSummaryVariables) {
      throw new Error(`at most ${LIMITS.maxSummaryVariables} variables a call; name the ones you need`);
    }
    const hold = await tarnwell.run(`_return hold ${HOLD_NAME}`);
    if (hold.returnCode !== 0) throw new Error(hold.message || `_return hold failed with ${hold.returnCode}`);
    try {
      const variables = [];
      for (const column of columns) {
        const empty = { name: column.name, type: column.type, obs: 0, mean: null, sd: null, min: null, max: null };
        if (column.type === 'string') {
          variables.push(empty);
          continue;
        }
        const done = await tarnwell.run(`quietly summarize ${column.name}`);
        if (done.returnCode !== 0) throw new Error(done.message || `summarize ${column.name} failed with ${done.returnCode}`);
        const { scalars } = await tarnwell.getResults('r');
        const obs = scalars.N || 0;
        variables.push(obs === 0 ? empty : { ...empty, obs, mean: scalars.mean, sd: scalars.sd === undefined ? null : scalars.sd, min: scalars.min, max: scalars.max });
      }
      return { variables };
    } finally {
      await tarnwell.run(`_return restore ${HOLD_NAME}`);
    }
  }

  server.registerTool(
    'get_results',
    {
      title: 'Get stored results',
      description:
        'The stored results of the last commands: "r" (r-class, e.g. summarize), "e" (estimation, e.g. regress: ' +
        'e(b), e(V), e(r2)) or "s". Scalars as numbers (null for missing), macros as text, matrices with row and column names.',
      inputSchema: { kind: z.enum(['r', 'e', 's']).describe('Which results: r, e or s.') },
      outputSchema: {
        scalars: z.record(z.string(), z.number().nullable()),
        macros: z.record(z.string(), z.string()),
        matrices: z.record(
          z.string(),
          z.object({ rows: z.array(z.string()), columns: z.array(z.string()), values: z.array(z.array(z.number().nullable())) })
        ),
      },
      annotations: { readOnlyHint: true },
    },
    async ({ kind }) => queryTool(async () => {
      const { scalars, macros, matrices } = await tarnwell.getResults(kind);
      return { scalars, macros, matrices };
    })
  );

  if (typeof tarnwell.getGraph === 'function') {
    server.registerTool(
      'get_graph',
      {
        title: 'Get a graph',
        description: 'The current graph, or a named one, as an image (PNG by default, or SVG).',
        inputSchema: {
          name: z.string().regex(NAME).optional().describe('Graph name; the current graph when left out.'),
          format: z.enum(['png', 'svg']).optional().describe('Image format (default png).'),
        },
        annotations: { readOnlyHint: true },
      },
      async ({ name, format = 'png' }) => {
        try {
          const graph = await query(() => tarnwell.getGraph(name, { format }));
          return { content: [imageContent(graph, format)] };
        } catch (error) {
          return errorResult(error.message);
        }
      }
    );
  }

  const fileSchema = z.string().min(1).describe(`A file under ${root}, relative to it or absolute.`);

  // The path the engine gets for `file`: checked under the root, quoted.
  function checkedFile(file) {
    if (UNQUOTABLE.test(file)) throw new Refusal(`the file name ${JSON.stringify(file)} holds a quote, $, or a line break`);
    resolveInside(file, process.cwd(), { root }, 'file');
    return `"${file}"`;
  }

  // `use` or `save` of one file the guard has passed, then what `reply` reads.
  async function fileTool(file, command, { timeoutSeconds, extra }, reply) {
    let quoted;
    try {
      quoted = checkedFile(file);
    } catch (error) {
      return errorResult(`Refused, nothing was run: ${error.message}`);
    }
    const result = await runChecked(command(quoted), { timeoutSeconds, extra });
    if (result.refused) return errorResult(`Refused, nothing was run: ${result.refused}`);
    if (result.returnCode !== 0) return textResult(describeRun(result), undefined, true);
    const value = await query(reply);
    return textResult(`${describeRun(result)}${result.output.endsWith('\n') || result.output === '' ? '' : '\n'}${jsonText(value)}`, value);
  }

  server.registerTool(
    'load_data',
    {
      title: 'Load a dataset',
      description: `Loads a dataset file (use) from under ${root}. Replaces the data in memory only with clear: true when it has unsaved changes.`,
      inputSchema: {
        file: fileSchema,
        clear: z.boolean().optional().describe('true drops the data in memory even when it has unsaved changes.'),
        timeout_seconds: timeoutSchema,
      },
      outputSchema: { file: z.string(), observations: z.number().int(), variables: z.number().int() },
    },
    async ({ file, clear = false, timeout_seconds: timeoutSeconds }, extra) =>
      fileTool(file, (quoted) => `use ${quoted}${clear ? ', clear' : ''}`, { timeoutSeconds, extra }, async () => {
        const info = tarnwell.getDatasetInfo();
        return { file, observations: info ? info.observations : 0, variables: info ? info.variables : 0 };
      })
  );

  server.registerTool(
    'save_data',
    {
      title: 'Save the dataset',
      description: `Saves the dataset in memory (save) to a file under ${root}; ".dta" is added to a name without an extension.`,
      inputSchema: {
        file: fileSchema,
        replace: z.boolean().optional().describe('true overwrites an existing file.'),
        timeout_seconds: timeoutSchema,
      },
      outputSchema: { file: z.string(), bytes: z.number().int() },
      annotations: { destructiveHint: true },
    },
    async ({ file, replace = false, timeout_seconds: timeoutSeconds }, extra) =>
      fileTool(file, (quoted) => `save ${quoted}${replace ? ', replace' : ''}`, { timeoutSeconds, extra }, async () => {
        const written = path.extname(file) === '' ? `${file}.dta` : file;
        return { file: written, bytes: fs.statSync(path.resolve(process.cwd(), written)).size };
      })
  );

  server.registerResource(
    'dataset',
    'tarnwell://dataset',
    {
      title: 'Dataset overview',
      description: 'The dataset in memory: observations, source, sort order and variables (as describe_dataset).',
      mimeType: 'application/json',
    },
    async (uri) => {
      const value = await query(async () => overview());
      return { contents: [{ uri: uri.href, mimeType: 'application/json', text: JSON.stringify(value, null, 1) }] };
    }
  );

  return server;
}

function isInside(file, root) {
  return file === root || file.startsWith(root.endsWith('/') ? root : `${root}/`);
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47]);

// getGraph's answer as an image content item: SVG text, PNG bytes, or an
// object holding either.
function imageContent(graph, format) {
  if (typeof graph === 'string') {
    return { type: 'image', mimeType: 'image/svg+xml', data: Buffer.from(graph, 'utf8').toString('base64') };
  }
  if (graph instanceof Uint8Array) {
    const bytes = Buffer.from(graph.buffer, graph.byteOffset, graph.byteLength);
    const png = bytes.subarray(0, 4).equals(PNG_SIGNATURE);
    return { type: 'image', mimeType: png ? 'image/png' : 'image/svg+xml', data: bytes.toString('base64') };
  }
  if (graph && typeof graph === 'object') {
    const inner = graph.data !== undefined ? graph.data : graph[format] !== undefined ? graph[format] : graph.svg;
    if (inner !== undefined) return imageContent(inner, format);
  }
  throw new Error('the engine returned no graph');
}

module.exports = { createServer, LIMITS, imageContent };
