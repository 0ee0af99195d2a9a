'use strict';

// Every error the package raises carries a stable `code`, so that callers
// branch on it instead of on message text. The native functions create
// theirs with the code set; these are the same codes. Errors of a failed engine
// command also carry `returnCode` and the engine's own message.

const codes = Object.freeze({
  ADDON_MISSING: 'TARNWELL_ADDON_MISSING',
  NOT_INITIALIZED: 'TARNWELL_NOT_INITIALIZED',
  ENGINE_ERROR: 'TARNWELL_ENGINE_ERROR',
  INVALID_ARGUMENT: 'TARNWELL_INVALID_ARGUMENT',
  DATA_CHANGED: 'TARNWELL_DATA_CHANGED',
  PARSE_ERROR: 'TARNWELL_PARSE_ERROR',
  START_FAILED: 'TARNWELL_START_FAILED',
  ALREADY_INITIALIZED: 'TARNWELL_ALREADY_INITIALIZED',
  CAPTURE_FAILED: 'TARNWELL_CAPTURE_FAILED',
});

function withCode(error, code, extra) {
  error.code = code;
  if (extra) {
    for (const [key, value] of Object.entries(extra)) {
      if (value !== undefined) error[key] = value;
    }
  }
  return error;
}

// An Error for a command that returned a non-zero code, from its run()
// result: the message is the engine's own text (read once, by the native
// reader of the failure layout), or a fallback that names the return code.
function engineError({ returnCode, output, message: text }, context) {
  const message = text || `${context ? `${context}: ` : ''}the engine returned r(${returnCode})`;
  return withCode(new Error(message), codes.ENGINE_ERROR, { returnCode, output });
}

module.exports = { codes, engineError, withCode };
