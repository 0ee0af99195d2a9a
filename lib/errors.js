'use strict';

// Every error the JavaScript layer raises carries a stable `code`, so that
// callers branch on it instead of on message text. Errors of a failed engine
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

// The native functions raise errors without a code, with fixed texts. Only
// those texts are matched: an exception thrown by a caller's own callback
// passes through a native function too and must reach the caller untouched.
const NATIVE_TEXTS = [
  [/^Stata session not initialized\./, codes.NOT_INITIALIZED],
  [/^Stata session already initialized\./, codes.ALREADY_INITIALIZED],
  [/^(Failed to load library: |Failed to resolve symbols: |StataSO_Main failed with return code: )/, codes.START_FAILED],
  [/^Stata data capture requires the token /, codes.INVALID_ARGUMENT],
  [/^Stata data capture (was superseded|overlapped|ran out of memory)/, codes.CAPTURE_FAILED],
];
const NATIVE_TYPE_ERROR = /^(InitSession|ExecuteSync|Execute|getDataRows) requires /;

// The code for an error a native function raised, or undefined for an error
// that is not one of the module's own.
function nativeErrorCode(error) {
  if (error === null || typeof error !== 'object' || typeof error.message !== 'string') return undefined;
  if (error.code !== undefined) return undefined;
  if (error.returnCode !== undefined) return codes.ENGINE_ERROR;
  if (error instanceof TypeError) return NATIVE_TYPE_ERROR.test(error.message) ? codes.INVALID_ARGUMENT : undefined;
  if (error instanceof RangeError) return codes.INVALID_ARGUMENT;
  for (const [text, code] of NATIVE_TEXTS) {
    if (text.test(error.message)) return code;
  }
  return undefined;
}

// Adds the code to a native error (its message and kind stay as they are)
// and returns it, for `throw tagNativeError(error)`.
function tagNativeError(error) {
  const code = nativeErrorCode(error);
  if (code !== undefined) error.code = code;
  return error;
}

const RETURN_CODE_LINE = /^r\((-?\d+)\);\s*$/;

// The engine prints a failure as its message lines and then "r(N);". The
// message is the run of non-blank lines just before the last such marker,
// without any echoed command (". cmd") or its continuation lines.
function engineMessage(output) {
  if (typeof output !== 'string' || output === '') return '';
  const lines = output.replace(/\r\n/g, '\n').split('\n');
  let end = -1;
  for (let i = lines.length - 1; i >= 0; i -= 1) {
    if (RETURN_CODE_LINE.test(lines[i])) {
      end = i;
      break;
    }
  }
  if (end < 0) return '';
  let start = end;
  while (start > 0) {
    const line = lines[start - 1];
    if (line.trim() === '' || line.startsWith('. ') || /^\s*\d+\.\s/.test(line) || line === '--Break--') break;
    start -= 1;
  }
  if (start === end && end > 0 && lines[end - 1] === '--Break--') return '--Break--';
  return lines.slice(start, end).join('\n').trim();
}

function withCode(error, code, extra) {
  error.code = code;
  if (extra) {
    for (const [key, value] of Object.entries(extra)) {
      if (value !== undefined) error[key] = value;
    }
  }
  return error;
}

// An Error for a command that returned a non-zero code: the message is the
// engine's own text, or a fallback that names the return code.
function engineError(returnCode, output, context) {
  const text = engineMessage(output);
  const message = text || `${context ? `${context}: ` : ''}the engine returned r(${returnCode})`;
  return withCode(new Error(message), codes.ENGINE_ERROR, { returnCode, output });
}

module.exports = { codes, engineMessage, engineError, withCode, nativeErrorCode, tagNativeError };
