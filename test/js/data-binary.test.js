'use strict';

// getData over the binary capture format with the reference engine: what
// text lost (bytes that are not UTF-8, extended missing values), what it let
// through (a stale token's bytes), and the forms read from the same bytes.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const tarnwell = require('tarnwell');
const { createDataReaders } = require('../../lib/data');
const { createCommandRunners } = require('../../lib/run');
const { decodeCapture } = require('../../lib/capture-format');
const { referenceEnginePath, mustRun, byName } = require('./helpers');

const sync = (code) => mustRun(tarnwell, code);

describe('getData through the binary capture', () => {
  before(() => tarnwell.initSession(referenceEnginePath, false));
  after(() => tarnwell.shutdown());

  test('bytes that are not UTF-8 are refused as text and given whole as Buffers', async () => {
    sync('clear\nset obs 2\ngenerate s = substr("naïve", 1, 3) in 1\nreplace s = "ok" in 2');
    await assert.rejects(tarnwell.getData(), (error) =>
      error.code === 'TARNWELL_PARSE_ERROR' && /variable s holds bytes that are not UTF-8/.test(error.message));
    const [column] = await tarnwell.getData({ buffers: true });
    assert.deepStrictEqual(column.values.map((value) => [...value]), [[0x6e, 0x61, 0xc3], [0x6f, 0x6b]]);
  });

  test('extended missing values keep their codes in every form', async () => {
    sync('clear\nset obs 4\ngenerate x = _n\nreplace x = .a in 2\nreplace x = .z in 3\nreplace x = . in 4\n' +
      'generate float f = _n\nreplace f = .a in 2\nreplace f = .z in 3\nreplace f = . in 4');
    const plain = byName(await tarnwell.getData());
    assert.deepStrictEqual(plain.x.values, [1, null, null, null]);
    assert.deepStrictEqual(plain.x.extendedMissing, { 1: '.a', 2: '.z' });
    assert.deepStrictEqual(plain.f.extendedMissing, { 1: '.a', 2: '.z' });
    const typed = byName(await tarnwell.getData({ typed: true }));
    assert.ok(typed.x.values instanceof Float64Array);
    assert.deepStrictEqual([...typed.x.values].map((value) => (Number.isNaN(value) ? 'NaN' : value)), [1, 'NaN', 'NaN', 'NaN']);
    assert.deepStrictEqual(typed.x.missing, { 1: '.a', 2: '.z', 3: '.' });
    assert.deepStrictEqual(typed.f.missing, { 1: '.a', 2: '.z', 3: '.' });
  });

  test('a stale token\'s bytes in the capture are refused, not read as data', async () => {
    sync('use households, clear');
    const { run } = createCommandRunners(tarnwell);
    const stale = tarnwell.beginDatasetCapture();
    tarnwell.cancelDatasetCapture(stale);
    // The cancelled token's command runs just before getData's own capture
    // command, inside getData's capture.
    for (const command of ['capturebin', 'capturecsv']) {
      const readers = createDataReaders({
        ...tarnwell,
        run: async (code, options) => {
          if (/^capture(bin|csv) /m.test(code)) await run(`${command} ${stale} town`);
          return run(code, options);
        },
      });
      await assert.rejects(readers.getData({ vars: ['town'] }), { code: 'TARNWELL_CAPTURE_FAILED' }, command);
    }
    // The same bytes with the stale capture after the own one.
    const own = tarnwell.beginDatasetCapture();
    sync(`capturebin ${own} town\ncapturebin ${stale} town`);
    const bytes = tarnwell.finishDatasetCapture(own);
    assert.throws(() => decodeCapture(bytes, Number(own.split(':')[0])), { code: 'TARNWELL_CAPTURE_FAILED' });
  });

  test('a huge variable list is a RangeError before any command', async () => {
    const before = tarnwell.executeSync('display 1');
    const huge = 'x '.repeat(52428800);
    assert.throws(() => tarnwell.getDataRows(huge, 1, 1), {
      constructor: RangeError, code: 'TARNWELL_INVALID_ARGUMENT', message: 'getDataRows requires varList of at most 1048576 bytes',
    });
    await assert.rejects(tarnwell.getData({ vars: huge }), { constructor: RangeError, code: 'TARNWELL_INVALID_ARGUMENT' });
    assert.strictEqual(before.returnCode, 0);
  });

  test('typed columns view the captured doubles; the default form and Arrow come from the same bytes', async () => {
    sync('use households, clear');
    const typed = byName(await tarnwell.getData({ typed: true, first: 2, last: 4 }));
    assert.ok(typed.income.values instanceof Float64Array);
    assert.strictEqual(typed.income.values.length, 3);
    const plain = byName(await tarnwell.getData({ first: 2, last: 4 }));
    assert.deepStrictEqual(Array.from(typed.hhid.values), plain.hhid.values);
    assert.deepStrictEqual(typed.town.values, plain.town.values);

    const table = await tarnwell.getData({ format: 'arrow', vars: ['income', 'region', 'town'], labels: true });
    assert.strictEqual(table.numRows, 120);
    assert.strictEqual(table.getChild('income').nullCount, 2);
    assert.strictEqual(String(table.getChild('region').type), 'Dictionary<Int32, Utf8>');
    const labelled = byName(await tarnwell.getData({ vars: ['region'], labels: true }));
    assert.deepStrictEqual(table.getChild('region').toArray().slice(0, 5), labelled.region.values.slice(0, 5));
  });

  test('putData takes typed arrays and Arrow tables through the binary form, and text without usebin', async () => {
    const arrow = require('apache-arrow');
    const { run } = createCommandRunners(tarnwell);
    const withoutUsebin = createDataReaders({
      ...tarnwell,
      run: async (code, options) => {
        if (/^usebin /.test(code)) return { returnCode: 199, output: 'command usebin is unrecognized\nr(199);\n', error: '', message: 'command usebin is unrecognized' };
        return run(code, options);
      },
    });
    const inputs = [
      { a: new Float64Array([1.5, NaN, -0]), s: ['x', null, 'ünï 日本'] },
      arrow.tableFromArrays({ a: new Float64Array([1.5, NaN, -0]), s: ['x', '', 'ünï 日本'] }),
    ];
    for (const put of [tarnwell.putData, withoutUsebin.putData]) {
      for (const input of inputs) {
        assert.deepStrictEqual(await put(input, { replace: true }), { variables: 2, observations: 3 });
        const { a, s: text } = byName(await tarnwell.getData());
        assert.deepStrictEqual([a.storage, a.values.map((value) => Object.is(value, -0) ? '-0' : value)], ['double', [1.5, null, '-0']]);
        assert.deepStrictEqual(text.values, ['x', '', 'ünï 日本']);
      }
    }
  });
});

// A capture stream as engine-side code writes it (README, "Binary capture
// format"), for layouts the reference engine does not make.
function encodeCapture(generation, rows, variables) {
  const parts = [];
  const header = Buffer.alloc(32);
  header.write('TWCAPBIN', 0, 'latin1');
  header.writeUInt32LE(1, 8);
  header.writeUInt32LE(variables.length, 12);
  header.writeBigUInt64LE(BigInt(generation), 16);
  header.writeBigUInt64LE(BigInt(rows), 24);
  parts.push(header);
  const text = (value) => {
    const bytes = Buffer.from(value);
    const length = Buffer.alloc(2);
    length.writeUInt16LE(bytes.length);
    parts.push(length, bytes);
  };
  const pad = () => {
    const size = parts.reduce((sum, part) => sum + part.length, 0);
    parts.push(Buffer.alloc((8 - (size % 8)) % 8));
  };
  for (const { name, format } of variables) {
    text(name);
    parts.push(Buffer.from([4, 0, 0]));
    text(format);
    text('');
  }
  pad();
  for (const { values } of variables) {
    parts.push(Buffer.from(new Float64Array(values).buffer));
    pad();
  }
  return Buffer.concat(parts);
}

test('dates: %td days and %tc milliseconds from 1960 become Dates when asked, numbers otherwise', async () => {
  const stream = encodeCapture(7, 2, [
    { name: 'day', format: '%td', values: [21916, NaN] },
    { name: 'stamp', format: '%tcCCYY-NN-DD', values: [1000, -86400000] },
    { name: 'plain', format: '%9.0g', values: [1, 2] },
  ]);
  const readers = createDataReaders({
    run: async (code) => ({ returnCode: 0, output: code.split('\n').map((line) => `. ${line}\n`).join(''), error: '', message: '' }),
    beginDatasetCapture: () => '7:1f',
    finishDatasetCapture: () => stream,
    cancelDatasetCapture: () => {},
  });
  const dated = byName(await readers.getData({ dates: true }));
  assert.deepStrictEqual(dated.day.values, [new Date('2020-01-02T00:00:00Z'), null]);
  assert.deepStrictEqual(dated.stamp.values, [new Date('1960-01-01T00:00:01Z'), new Date('1959-12-31T00:00:00Z')]);
  assert.deepStrictEqual(dated.plain.values, [1, 2]);
  const numbers = byName(await readers.getData());
  assert.deepStrictEqual(numbers.day.values, [21916, null]);
  const table = await readers.getData({ format: 'arrow', dates: true });
  assert.strictEqual(String(table.getChild('day').type), 'Date64<MILLISECOND>');
  assert.strictEqual(String(table.getChild('stamp').type), 'Timestamp<MILLISECOND>');
});
