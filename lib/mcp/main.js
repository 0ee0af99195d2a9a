'use strict';

// `tarnwell mcp`: the engine behind the Model Context Protocol over
// standard input and output. Standard output carries protocol messages
// only; everything else goes to standard error.
const fs = require('fs');
const path = require('path');

const { ROOT: PACKAGE_ROOT, resolveReferenceEnginePath } = require('../binary');
const { LIMITS } = require('./server');

const EXIT_USAGE = 2;

const USAGE = `Usage: tarnwell mcp [--library PATH] [--root DIR] [--allow-shell] [--max-output BYTES]

Serves the engine to an AI assistant over the Model Context Protocol (stdio).
Tools: run_commands, describe_dataset, get_rows, summarize, get_results,
load_data, save_data (and get_graph where the package draws graphs); the
resource tarnwell://dataset holds the dataset overview.

Options:
  --library PATH      engine library (default: the bundled reference engine)
  --root DIR          the only folder whose files commands may read or write,
                      and the engine's working folder (default: the current folder)
  --allow-shell       let commands reach the operating system (shell, !,
                      winexec, xshell, erase, rm, mkdir, copy, ...)
  --max-output BYTES  output a reply carries (default ${LIMITS.defaultOutputBytes}); a command
                      printing ${LIMITS.runawayFactor} times that is broken

Each tool call has a time limit: ${LIMITS.defaultSeconds} s unless the call asks for another,
at most ${LIMITS.maxSeconds} s; the command is broken when it is reached.
`;

const SDK_MISSING =
  'tarnwell mcp needs the packages @modelcontextprotocol/sdk and zod, optional peer dependencies of tarnwell. ' +
  'Install them with `npm install @modelcontextprotocol/sdk zod`';

class UsageError extends Error {}

function parseMcpArguments(argv) {
  const options = { library: null, root: null, allowShell: false, maxOutput: LIMITS.defaultOutputBytes, help: false };
  const values = { '--library': 'library', '--root': 'root', '--max-output': 'maxOutput' };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--allow-shell') options.allowShell = true;
    else if (arg === '-h' || arg === '--help') options.help = true;
    else {
      const equals = arg.indexOf('=');
      const name = arg.startsWith('--') && equals > 0 ? arg.slice(0, equals) : arg;
      if (!Object.prototype.hasOwnProperty.call(values, name)) throw new UsageError(`unknown mcp option ${arg}`);
      let value;
      if (name !== arg) value = arg.slice(equals + 1);
      else if (i + 1 < argv.length) value = argv[++i];
      else throw new UsageError(`${arg} needs a value`);
      options[values[name]] = value;
    }
  }
  if (typeof options.maxOutput === 'string') {
    if (!/^[1-9][0-9]*$/.test(options.maxOutput)) throw new UsageError('--max-output needs a whole number of bytes');
    options.maxOutput = Number(options.maxOutput);
  }
  return options;
}

// The SDK and zod, loaded here only: the rest of the package works
// without them. `load` stands in for require in tests.
function loadSdk(load = require) {
  try {
    return {
      sdk: { ...load('@modelcontextprotocol/sdk/server/mcp.js'), ...load('@modelcontextprotocol/sdk/server/stdio.js') },
      z: load('zod').z,
    };
  } catch (error) {
    if (error && error.code === 'MODULE_NOT_FOUND') throw new UsageError(`${SDK_MISSING}.`);
    throw new UsageError(`${SDK_MISSING} (${String(error.message).split('\n')[0]}).`);
  }
}

function resolveRoot(dir) {
  let root;
  try {
    root = fs.realpathSync(dir);
  } catch (error) {
    throw new UsageError(`the root ${dir} does not exist`);
  }
  if (!fs.statSync(root).isDirectory()) throw new UsageError(`the root ${dir} is not a folder`);
  return root;
}

async function serve(options) {
  const { sdk, z } = loadSdk();
  const root = resolveRoot(options.root !== null ? options.root : process.cwd());
  const library = options.library !== null ? options.library : resolveReferenceEnginePath();
  if (library.includes('/') && !fs.existsSync(library)) throw new UsageError(`engine library not found: ${library}`);

  // Relative file names in commands resolve here, in the engine as in the guard.
  process.chdir(root);
  // Standard output is the protocol's: a stray console.log would corrupt it.
  console.log = console.error;
  console.info = console.error;
  const tarnwell = require(path.join(PACKAGE_ROOT, 'index.js'));
  let startFailure = null;
  try {
    tarnwell.initSession(library, false, undefined, undefined, (ok, message) => {
      if (!ok) startFailure = message;
    });
  } catch (error) {
    startFailure = error.message;
  }
  if (startFailure !== null) throw new UsageError(`cannot start the engine from ${library}: ${startFailure}`);
  tarnwell.clearOutput();

  const { createServer } = require('./server');
  const version = require(path.join(PACKAGE_ROOT, 'package.json')).version;
  const server = createServer({ sdk, z, tarnwell, root, allowShell: options.allowShell, maxOutput: options.maxOutput, version });
  const transport = new sdk.StdioServerTransport();

  return new Promise((resolve) => {
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      // A running command is broken first: shutdown lets it finish.
      tarnwell.setBreak();
      tarnwell.shutdown();
      resolve(0);
    };
    // The client closing its end of the pipe is the end of the session.
    process.stdin.on('end', end);
    process.stdin.on('close', end);
    // A reply to a client that has gone away: the session ends the same way.
    process.stdout.on('error', end);
    transport.onclose = end;
    server.connect(transport).catch((error) => {
      process.stderr.write(`tarnwell mcp: ${error.message}\n`);
      end();
    });
  });
}

async function main(argv) {
  try {
    const options = parseMcpArguments(argv);
    if (options.help) {
      process.stdout.write(USAGE);
      return 0;
    }
    return await serve(options);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`tarnwell mcp: ${error.message}\n`);
    return EXIT_USAGE;
  }
}

module.exports = { main, parseMcpArguments, loadSdk, USAGE };
