'use strict';

const path = require('path');
const { resolveAddonPath, resolveReferenceEnginePath, BUILD_DIR, ADDON_FILE } = require('./lib/binary');
const { createCommandRunners } = require('./lib/run');
const { codes, tagNativeError } = require('./lib/errors');
const { createResultReaders } = require('./lib/results');
const { createDataReaders } = require('./lib/data');

function missingAddon(message, cause) {
  const error = new Error(message);
  error.code = codes.ADDON_MISSING;
  if (cause) error.cause = cause;
  return error;
}

function loadAddon() {
  const addonPath = resolveAddonPath();
  if (addonPath === null) {
    throw missingAddon(
      `tarnwell: the native addon is not built (${path.join(BUILD_DIR, ADDON_FILE)} is missing). ` +
        'Build it with `npm install` (or `npm run build`) in the package folder; ' +
        'this needs cmake and a C++17 compiler.'
    );
  }
  try {
    return { addon: require(addonPath), addonPath };
  } catch (error) {
    if (error && error.code === 'MODULE_NOT_FOUND') {
      const named = process.env.TARNWELL_ADDON_PATH ? ', named by TARNWELL_ADDON_PATH,' : '';
      throw missingAddon(`tarnwell: the native addon ${addonPath}${named} does not exist.`, error);
    }
    throw error;
  }
}

const { addon, addonPath } = loadAddon();

const NONE = Symbol('none');

// The native functions that can raise, each with its error given a `code`.
// The arguments are passed by position as given: the native side cannot tell
// an undefined argument from a missing one. On success the only cost is the
// extra call and the try.
// initSession calls its callback before it returns: what the callback
// throws is the caller's own and passes through untouched.
function initSession(libraryPath, fullStart, programName, systemDirectory, callback) {
  let callbackError = NONE;
  const report = typeof callback !== 'function' ? callback : (success, message) => {
    try {
      return callback(success, message);
    } catch (error) {
      callbackError = error;
      throw error;
    }
  };
  try {
    return addon.initSession(libraryPath, fullStart, programName, systemDirectory, report);
  } catch (error) {
    if (error === callbackError) throw error;
    throw tagNativeError(error);
  }
}
function execute(code, echo, callback) {
  try {
    return addon.execute(code, echo, callback);
  } catch (error) {
    throw tagNativeError(error);
  }
}
function executeSync(code, echo) {
  try {
    return addon.executeSync(code, echo);
  } catch (error) {
    throw tagNativeError(error);
  }
}
function clearOutput() {
  try {
    return addon.clearOutput();
  } catch (error) {
    throw tagNativeError(error);
  }
}
function getOutput() {
  try {
    return addon.getOutput();
  } catch (error) {
    throw tagNativeError(error);
  }
}
function setBreak() {
  try {
    return addon.setBreak();
  } catch (error) {
    throw tagNativeError(error);
  }
}
function finishDatasetCapture(token) {
  try {
    return addon.finishDatasetCapture(token);
  } catch (error) {
    throw tagNativeError(error);
  }
}
function getDataRows(varList, firstRow, lastRow) {
  try {
    return addon.getDataRows(varList, firstRow, lastRow);
  } catch (error) {
    throw tagNativeError(error);
  }
}

// The three queries without arguments raise only when their command fails.
function withErrorCode(query) {
  return function queryWithErrorCode() {
    try {
      return query();
    } catch (error) {
      throw tagNativeError(error);
    }
  };
}
const getDatasetInfo = withErrorCode(addon.getDatasetInfo);
const getVarMetadata = withErrorCode(addon.getVarMetadata);
const getSummary = withErrorCode(addon.getSummary);

const { run, stream } = createCommandRunners({ ...addon, execute, setBreak });
const { getResults } = createResultReaders({ run });
const { getData, putData } = createDataReaders({ run, ...addon, execute, setBreak });

module.exports = {
  initSession,
  execute,
  executeSync,
  clearOutput,
  getOutput,
  setBreak,
  shutdown: addon.shutdown,
  isInitialized: addon.isInitialized,
  isDylibLoaded: addon.isDylibLoaded,
  beginDatasetCapture: addon.beginDatasetCapture,
  finishDatasetCapture,
  cancelDatasetCapture: addon.cancelDatasetCapture,
  getDatasetInfo,
  getVarMetadata,
  getDataRows,
  getSummary,
  run,
  stream,
  getResults,
  getData,
  putData,
  referenceEnginePath: resolveReferenceEnginePath(addonPath),
  addonPath,
};

// Servers: the session as an object, pools of engine processes, and jobs
// on a BullMQ queue. The pool and the queue are loaded on first use.
const { open } = require('./lib/session').createSessionApi(module.exports);

module.exports.open = open;
module.exports.createPool = (options) => require('./lib/pool').createPool(options);
module.exports.createWorker = (options) => require('./lib/jobs').createWorker(options);
module.exports.submit = (queue, job, options) => require('./lib/jobs').submit(queue, job, options);
