'use strict';

const path = require('path');

const ADDON_PATH = path.join(__dirname, 'build', 'Release', 'tarnwell.node');

function loadAddon() {
  try {
    return require(ADDON_PATH);
  } catch (error) {
    if (error && error.code === 'MODULE_NOT_FOUND') {
      const hint = new Error(
        `tarnwell: the native addon is not built (${ADDON_PATH} is missing). ` +
          'Build it with `npm install` (or `npm run build`) in the package folder; ' +
          'this needs cmake and a C++17 compiler.'
      );
      hint.code = 'TARNWELL_ADDON_MISSING';
      hint.cause = error;
      throw hint;
    }
    throw error;
  }
}

const addon = loadAddon();

module.exports = {
  initSession: addon.initSession,
  execute: addon.execute,
  executeSync: addon.executeSync,
  clearOutput: addon.clearOutput,
  getOutput: addon.getOutput,
  setBreak: addon.setBreak,
  shutdown: addon.shutdown,
  isInitialized: addon.isInitialized,
  isDylibLoaded: addon.isDylibLoaded,
  beginDatasetCapture: addon.beginDatasetCapture,
  finishDatasetCapture: addon.finishDatasetCapture,
  cancelDatasetCapture: addon.cancelDatasetCapture,
  getDatasetInfo: addon.getDatasetInfo,
  getVarMetadata: addon.getVarMetadata,
  getDataRows: addon.getDataRows,
  getSummary: addon.getSummary,
};
