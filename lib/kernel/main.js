'use strict';

// `tarnwell kernel install ...` and `tarnwell kernel -f CONNECTION_FILE`.
const fs = require('fs');
const path = require('path');

const { ROOT: PACKAGE_ROOT, resolveReferenceEnginePath, resolveAddonPath } = require('../binary');
const { installKernelSpec } = require('./install');

const EXIT_USAGE = 2;
const BIN = path.join(PACKAGE_ROOT, 'bin', 'tarnwell.js');

const USAGE = `Usage: tarnwell kernel install [--user | --prefix DIR] [--library PATH] [--sysdir DIR]
       tarnwell kernel -f CONNECTION_FILE [--library PATH] [--sysdir DIR]

install   writes the Jupyter kernelspec "tarnwell": for every user
          (/usr/local/share/jupyter/kernels), for this user (--user) or
          under DIR/share/jupyter/kernels (--prefix DIR). --library and
          --sysdir are kept in the kernelspec for the kernel to use.
-f FILE   runs the kernel on the connection file Jupyter gives it.

Options:
  --library PATH  engine library (default: the bundled reference engine)
  --sysdir DIR    engine system directory (sets SYSDIR_STATA)
`;

const ZEROMQ_MISSING =
  'the Jupyter kernel needs the zeromq package, an optional dependency of tarnwell ' +
  '(npm leaves it out with --omit=optional, or when no prebuilt zeromq fits this machine). ' +
  `Install it with \`npm install zeromq@6\` in ${PACKAGE_ROOT}`;

class UsageError extends Error {}

function parseKernelArguments(argv) {
  const options = { install: false, user: false, prefix: null, library: null, sysdir: null, connectionFile: null, help: false };
  const values = { '--prefix': 'prefix', '--library': 'library', '--sysdir': 'sysdir', '-f': 'connectionFile' };
  let i = 0;
  if (argv[0] === 'install') {
    options.install = true;
    i = 1;
  }
  for (; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--user') options.user = true;
    else if (arg === '-h' || arg === '--help') options.help = true;
    else {
      const equals = arg.indexOf('=');
      const name = arg.startsWith('--') && equals > 0 ? arg.slice(0, equals) : arg;
      if (!Object.prototype.hasOwnProperty.call(values, name)) throw new UsageError(`unknown kernel option ${arg}`);
      let value;
      if (name !== arg) value = arg.slice(equals + 1);
      else if (i + 1 < argv.length) value = argv[++i];
      else throw new UsageError(`${arg} needs a value`);
      options[values[name]] = value;
    }
  }
  if (options.help) return options;
  if (options.install) {
    if (options.user && options.prefix !== null) throw new UsageError('give --user or --prefix, not both');
    if (options.connectionFile !== null) throw new UsageError('-f is for running the kernel, not for install');
  } else {
    if (options.user || options.prefix !== null) throw new UsageError('--user and --prefix go with "kernel install"');
    if (options.connectionFile === null) throw new UsageError('the kernel needs -f CONNECTION_FILE (or "kernel install")');
  }
  return options;
}

function readConnection(file) {
  let connection;
  try {
    connection = JSON.parse(fs.readFileSync(file, 'utf8'));
  } catch (error) {
    throw new UsageError(`cannot read connection file ${file}: ${error.message}`);
  }
  for (const port of ['shell_port', 'iopub_port', 'stdin_port', 'control_port', 'hb_port']) {
    if (!Number.isInteger(connection[port])) throw new UsageError(`connection file ${file} has no ${port}`);
  }
  return connection;
}

function loadZeromq() {
  try {
    return require('zeromq');
  } catch (error) {
    const cause = error && error.code === 'MODULE_NOT_FOUND' ? '' : ` (${error.message.split('\n')[0]})`;
    throw new UsageError(`${ZEROMQ_MISSING}${cause}.`);
  }
}

async function runKernel(options) {
  const connection = readConnection(options.connectionFile);
  const zmq = loadZeromq();
  const library = options.library !== null ? options.library : resolveReferenceEnginePath(resolveAddonPath());
  if (library.includes('/') && !fs.existsSync(library)) throw new UsageError(`engine library not found: ${library}`);

  const tarnwell = require(path.join(PACKAGE_ROOT, 'index.js'));
  let startFailure = null;
  try {
    tarnwell.initSession(library, true, undefined, options.sysdir !== null ? options.sysdir : undefined, (ok, message) => {
      if (!ok) startFailure = message;
    });
  } catch (error) {
    startFailure = error.message;
  }
  if (startFailure !== null) throw new UsageError(`cannot start the engine from ${library}: ${startFailure}`);
  const banner = tarnwell.getOutput().trim();
  tarnwell.clearOutput();

  // A fault on this side is logged and the kernel goes on serving: each
  // cell's own failures already become its error reply, and a process
  // that ended here would take the user's session with it.
  process.on('unhandledRejection', (reason) => {
    process.stderr.write(`[tarnwell kernel] unhandled rejection: ${reason && reason.stack ? reason.stack : reason}\n`);
  });
  const { Kernel } = require('./kernel');
  const version = require(path.join(PACKAGE_ROOT, 'package.json')).version;
  const kernel = new Kernel({ zmq, tarnwell, connection, banner, version });
  try {
    await kernel.start();
  } catch (error) {
    tarnwell.shutdown();
    throw new UsageError(`cannot open the kernel's sockets: ${error.message}`);
  }
  // Serves until a shutdown request, or its parent going away, ends the
  // process.
  return new Promise(() => {});
}

async function main(argv) {
  try {
    const options = parseKernelArguments(argv);
    if (options.help) {
      process.stdout.write(USAGE);
      return 0;
    }
    if (options.install) {
      const { dir } = installKernelSpec({ ...options, bin: BIN });
      process.stdout.write(`Installed the Jupyter kernelspec tarnwell in ${dir}\n`);
      return 0;
    }
    return await runKernel(options);
  } catch (error) {
    if (!(error instanceof UsageError) && !(error && (error.code === 'EACCES' || error.code === 'EPERM'))) throw error;
    process.stderr.write(`tarnwell kernel: ${error.message}\n`);
    return EXIT_USAGE;
  }
}

module.exports = { main, parseKernelArguments, USAGE };
