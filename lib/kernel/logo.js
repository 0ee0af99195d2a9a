'use strict';

// The kernelspec's logo, drawn here rather than shipped as an image: a
// teal rounded square with a white "T" above a line of three bars (a small
// table), at any size, as a PNG.
const zlib = require('zlib');

const TEAL = [0x1f, 0x6f, 0x78, 0xff];
const WHITE = [0xff, 0xff, 0xff, 0xff];
const CLEAR = [0, 0, 0, 0];

// The colour at (x, y) in a unit square, sampled at pixel centres.
function colourAt(u, v) {
  const radius = 0.18;
  const dx = Math.max(radius - u, 0, u - (1 - radius));
  const dy = Math.max(radius - v, 0, v - (1 - radius));
  if (dx * dx + dy * dy > radius * radius) return CLEAR;
  const bar = (x0, x1, y0, y1) => u >= x0 && u < x1 && v >= y0 && v < y1;
  const letter = bar(0.2, 0.8, 0.16, 0.3) || bar(0.43, 0.57, 0.16, 0.62);
  const table = bar(0.2, 0.36, 0.72, 0.84) || bar(0.42, 0.58, 0.72, 0.84) || bar(0.64, 0.8, 0.72, 0.84);
  return letter || table ? WHITE : TEAL;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buffer) {
  let c = 0xffffffff;
  for (const byte of buffer) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// An RGBA PNG of `size` x `size` pixels.
function logoPng(size) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // RGBA
  const rows = Buffer.alloc(size * (1 + size * 4));
  for (let y = 0; y < size; y += 1) {
    const row = y * (1 + size * 4);
    rows[row] = 0; // no filter
    for (let x = 0; x < size; x += 1) {
      const colour = colourAt((x + 0.5) / size, (y + 0.5) / size);
      for (let i = 0; i < 4; i += 1) rows[row + 1 + x * 4 + i] = colour[i];
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

module.exports = { logoPng, LOGO_SIZES: [32, 64] };
