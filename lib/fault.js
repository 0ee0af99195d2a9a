'use strict';

// The one place where the session, the pool and the job queue make their
// errors: each is born with its code (and any extra fields), through the
// helper the error module offers.

const { codes, withCode, engineError } = require('./errors');

// Codes of the pool and the job queue, beside the package's others.
const serverCodes = Object.freeze({
  ENGINE_EXITED: 'TARNWELL_ENGINE_EXITED',
  QUEUE_FULL: 'TARNWELL_QUEUE_FULL',
  TIMEOUT: 'TARNWELL_TIMEOUT',
  DEPENDENCY_MISSING: 'TARNWELL_DEPENDENCY_MISSING',
  JOB_FAILED: 'TARNWELL_JOB_FAILED',
});

function tarnwellError(code, message, extra, Kind = Error) {
  return withCode(new Kind(message), code, extra);
}

// An error as plain fields, to cross a process boundary, and back.
const ERROR_KINDS = { TypeError, RangeError, Error };
const ERROR_FIELDS = ['code', 'returnCode', 'output', 'signal', 'exitCode'];

function errorToMessage(error) {
  if (error === null || typeof error !== 'object') return { name: 'Error', message: String(error) };
  const fields = { name: error.name, message: typeof error.message === 'string' ? error.message : String(error), stack: error.stack };
  for (const key of ERROR_FIELDS) if (error[key] !== undefined) fields[key] = error[key];
  return fields;
}

function errorFromMessage(fields) {
  const Kind = Object.prototype.hasOwnProperty.call(ERROR_KINDS, fields.name) ? ERROR_KINDS[fields.name] : Error;
  const error = new Kind(fields.message);
  // An AbortError or another named kind keeps its name.
  if (Kind === Error && typeof fields.name === 'string') error.name = fields.name;
  const extra = {};
  for (const key of ERROR_FIELDS) if (key !== 'code') extra[key] = fields[key];
  if (fields.code !== undefined) withCode(error, fields.code, extra);
  else Object.assign(error, Object.fromEntries(Object.entries(extra).filter(([, v]) => v !== undefined)));
  return error;
}

const FAILED_RETURN_CODE = /\nr\((-?\d+)\);$/;
const FAILED_CODE = /^(TARNWELL_[A-Z_]+): ([\s\S]*)$/;

// The error for a queued job that failed, from the reason its worker gave:
// the engine's message and return code, or another failure's code.
function jobFailure(reason, jobId) {
  const text = String(reason);
  const returnCode = FAILED_RETURN_CODE.exec(text);
  if (returnCode) return withCode(engineError(Number(returnCode[1]), text), codes.ENGINE_ERROR, { jobId });
  const coded = FAILED_CODE.exec(text);
  if (coded) return tarnwellError(coded[1], coded[2], { jobId });
  return tarnwellError(serverCodes.JOB_FAILED, text, { jobId });
}

module.exports = { codes: { ...codes, ...serverCodes }, tarnwellError, errorToMessage, errorFromMessage, jobFailure };
