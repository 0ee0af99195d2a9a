'use strict';

// The Jupyter wire format: routing identities, the delimiter, an HMAC over
// the four JSON frames, the four frames, then binary buffers. Kept free of
// any socket so that it can be checked on plain arrays of frames.
const crypto = require('crypto');

const DELIMITER = Buffer.from('<IDS|MSG>');
const PROTOCOL_VERSION = '5.3';
// The largest message the kernel takes (the README states it). The sockets
// refuse any frame past it as soon as its size is read (ZeroMQ's maximum
// message size), so a peer, signed or not, never makes the kernel assemble
// one; a message of several frames that adds up to more is answered with
// an error, not run.
const MAX_MESSAGE_BYTES = 32 << 20;

class Signer {
  constructor(key, scheme = 'hmac-sha256') {
    if (typeof key !== 'string') key = '';
    if (key !== '' && scheme !== 'hmac-sha256') {
      throw new Error(`unsupported signature scheme ${JSON.stringify(scheme)} (only hmac-sha256)`);
    }
    this.key = key === '' ? null : Buffer.from(key, 'utf8');
  }

  sign(parts) {
    if (this.key === null) return '';
    const hmac = crypto.createHmac('sha256', this.key);
    for (const part of parts) hmac.update(part);
    return hmac.digest('hex');
  }

  // Constant time over the digest: a peer learns nothing from how long a
  // wrong signature takes to be refused.
  verify(signature, parts) {
    if (this.key === null) return true;
    const expected = Buffer.from(this.sign(parts), 'latin1');
    const given = Buffer.isBuffer(signature) ? signature : Buffer.from(String(signature), 'latin1');
    if (given.length !== expected.length) {
      crypto.timingSafeEqual(expected, expected);
      return false;
    }
    return crypto.timingSafeEqual(given, expected);
  }
}

class WireError extends Error {
  constructor(kind, message, fields = {}) {
    super(message);
    this.kind = kind;
    Object.assign(this, fields);
  }
}

function parseObject(buffer, what) {
  let value;
  try {
    value = JSON.parse(buffer.toString('utf8'));
  } catch (error) {
    throw new Error(`${what} is not JSON: ${error.message}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error(`${what} is not a JSON object`);
  }
  return value;
}

// Frames as they come off a ROUTER socket. Throws a WireError whose `kind`
// is 'signature' (drop it), 'malformed' or 'too-large' (answer it); the
// latter two carry `identities` and, when it could be read, `header`.
function decode(frames, signer) {
  const at = frames.findIndex((frame) => frame.equals(DELIMITER));
  if (at < 0) throw new WireError('malformed', 'no <IDS|MSG> delimiter', { identities: [] });
  const identities = frames.slice(0, at);
  if (frames.length < at + 6) throw new WireError('malformed', 'fewer than four message frames', { identities });
  const signature = frames[at + 1];
  const parts = frames.slice(at + 2, at + 6);
  if (!signer.verify(signature, parts)) throw new WireError('signature', 'bad signature', { identities });

  let header;
  try {
    header = parseObject(parts[0], 'header');
  } catch (error) {
    throw new WireError('malformed', error.message, { identities });
  }
  const size = frames.reduce((sum, frame) => sum + frame.length, 0);
  if (size > MAX_MESSAGE_BYTES) {
    throw new WireError('too-large', `message of ${size} bytes exceeds the kernel's limit of ${MAX_MESSAGE_BYTES}`, {
      identities,
      header,
    });
  }
  try {
    if (typeof header.msg_type !== 'string') throw new Error('header has no msg_type');
    return {
      identities,
      header,
      parentHeader: parseObject(parts[1], 'parent header'),
      metadata: parseObject(parts[2], 'metadata'),
      content: parseObject(parts[3], 'content'),
      buffers: frames.slice(at + 6),
    };
  } catch (error) {
    throw new WireError('malformed', error.message, { identities, header });
  }
}

function encode(signer, { identities = [], header, parentHeader = {}, metadata = {}, content = {} }) {
  const parts = [header, parentHeader, metadata, content].map((part) => Buffer.from(JSON.stringify(part), 'utf8'));
  return [...identities, DELIMITER, Buffer.from(signer.sign(parts), 'latin1'), ...parts];
}

module.exports = { Signer, WireError, decode, encode, DELIMITER, PROTOCOL_VERSION, MAX_MESSAGE_BYTES };
