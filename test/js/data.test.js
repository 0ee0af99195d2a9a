'use strict';

// getData and putData against the reference engine: typed columns, ranges
// and labels, the export fallback, the round trip of awkward doubles and
// strings, and the checks made before any engine command.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const tarnwell = require('tarnwell');
const { createDataReaders } = require('../../lib/data');
const { createCommandRunners } = require('../../lib/run');
const { referenceEnginePath, mustRun, byName } = require('./helpers');

const sync = (code) => mustRun(tarnwell, code);

describe('getData and putData with the reference engine', () => {
  before(() => tarnwell.initSession(referenceEnginePath, false));
  after(() => tarnwell.shutdown());

  test('typed columns of the sample dataset, missing values as null', async () => {
    sync('use households, clear');
    const columns = await tarnwell.getData();
    assert.deepStrictEqual(columns.map(({ name, type, storage }) => [name, type, storage]), [
      ['hhid', 'number', 'int'], ['region', 'number', 'byte'], ['income', 'number', 'double'],
      ['size', 'number', 'byte'], ['head_age', 'number', 'byte'], ['town', 'string', 'str14'],
    ]);
    const { hhid, income, town } = byName(columns);
    assert.deepStrictEqual(hhid.values, Array.from({ length: 120 }, (_, i) => i + 1));
    assert.deepStrictEqual([income.values[2], income.values[57]], [null, null]);
    assert.strictEqual(income.values.filter((value) => value === null).length, 2);
    assert.ok(town.values.some((value) => value.includes(' ')));
    assert.strictEqual(income.extendedMissing, undefined);
  });

  test('full precision, not the display: doubles and floats as stored', async () => {
    sync('use households, clear\ngenerate double third = 1/3\ngenerate float tenth = 0.1\ngenerate double tiny = 1e-300');
    const { third, tenth, tiny } = byName(await tarnwell.getData({ vars: ['third', 'tenth', 'tiny'], last: 1 }));
    assert.deepStrictEqual([third.values, tenth.values, tiny.values], [[1 / 3], [Math.fround(0.1)], [1e-300]]);
    assert.strictEqual(tenth.storage, 'float');
  });

  test('variables, ranges and value labels as asked', async () => {
    sync('use households, clear\nlabel define few 1 "one, more" 2 "two"\ngenerate size2 = size\nlabel values size2 few');
    const cases = [
      [{ vars: ['town', 'hhid'], first: 2, last: 3 }, { town: ['Dunmere', 'Eastwick'], hhid: [2, 3] }],
      [{ vars: 'h*', first: 119 }, { hhid: [119, 120], head_age: null }],
      [{ vars: 'hhid', first: 119, last: 500 }, { hhid: [119, 120] }],
      [{ vars: 'hhid', first: 121 }, { hhid: [] }],
      [{ vars: 'hhid', first: 5, last: 4 }, { hhid: [] }],
    ];
    for (const [options, expected] of cases) {
      const columns = byName(await tarnwell.getData(options));
      assert.deepStrictEqual(Object.keys(columns), Object.keys(expected), JSON.stringify(options));
      for (const [name, values] of Object.entries(expected)) {
        if (values !== null) assert.deepStrictEqual(columns[name].values, values, JSON.stringify(options));
      }
    }
    const plain = byName(await tarnwell.getData({ vars: ['region', 'size2'] }));
    const labelled = byName(await tarnwell.getData({ vars: ['region', 'size2'], labels: true }));
    const names = { 1: 'North', 2: 'South', 3: 'East', 4: 'West' };
    assert.deepStrictEqual(labelled.region.values, plain.region.values.map((code) => names[code]));
    assert.strictEqual(labelled.region.valueLabel, 'regionlbl');
    // Codes without a label stay numbers.
    assert.deepStrictEqual(labelled.size2.values,
      plain.size2.values.map((code) => ({ 1: 'one, more', 2: 'two' }[code] || code)));
    assert.ok(labelled.size2.values.some((value) => typeof value === 'number'));
  });

  test('a failing command rejects with the engine message and return code', async () => {
    sync('use households, clear');
    await assert.rejects(tarnwell.getData({ vars: ['nosuch'] }), (error) =>
      error.code === 'TARNWELL_ENGINE_ERROR' && error.returnCode === 111 && error.message === 'variable nosuch not found');
  });

  test('malformed options are TypeErrors, and no variable list reaches the engine unchecked', async () => {
    for (const options of [
      { vars: 'hhid;clear' }, { vars: 'hhid, clear' }, { vars: ['hhid; clear'] }, { vars: ['"x"'] }, { vars: 3 }, { first: 0 },
      { first: 1.5 }, { last: -1 }, { labels: 'yes' }, 'hhid',
    ]) {
      await assert.rejects(tarnwell.getData(options), (error) =>
        error instanceof TypeError && error.code === 'TARNWELL_INVALID_ARGUMENT', JSON.stringify(options));
    }
    sync('use households, clear');
    assert.strictEqual((await tarnwell.getData({ vars: ['hhid'] }))[0].values.length, 120);
  });

  test('without a capture command the data comes through a private folder that is removed', async () => {
    sync('use households, clear');
    const { run } = createCommandRunners(tarnwell);
    const folders = [];
    // An engine without "capturecsv": the command is refused as unknown.
    const withoutCapture = async (code, options) => {
      if (/^capture(bin|csv) /m.test(code)) {
        const command = /^capture(bin|csv)/m.exec(code)[0];
        return { returnCode: 199, output: `command ${command} is unrecognized\nr(199);\n`, error: '', message: `command ${command} is unrecognized` };
      }
      const exported = /using "([^"]+)"/.exec(code);
      if (exported) {
        const folder = require('path').dirname(exported[1]);
        folders.push(folder);
        assert.strictEqual(fs.statSync(folder).mode & 0o777, 0o700);
      }
      return run(code, options);
    };
    const readers = createDataReaders({ ...tarnwell, run: withoutCapture });
    const options = { vars: ['hhid', 'income', 'town', 'region'], first: 2, last: 60, labels: true };
    assert.deepStrictEqual(await readers.getData(options), await tarnwell.getData(options));
    assert.strictEqual(folders.length, 1);
    assert.strictEqual(fs.existsSync(folders[0]), false);
  });

  test('putData then getData gives back every double and string exactly', async () => {
    const doubles = [0.1, -0, 1e308, -1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 1 / 3,
      123456789012345680000, -2.5, 0, null];
    const texts = ['x,y', 'say "hi"', 'line\nbreak', 'cr\r\nlf', 'ünï 日本 😀', '', '007', '  padded  ', '1e5', '.', null];
    const counts = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11];
    const result = await tarnwell.putData({ d: doubles, s: texts, n: new Float64Array(counts) }, { replace: true });
    assert.deepStrictEqual(result, { variables: 3, observations: 11 });
    const { d, s, n } = byName(await tarnwell.getData());
    assert.deepStrictEqual([d.storage, s.type, n.storage], ['double', 'string', 'double']);
    assert.strictEqual(d.values.length, doubles.length);
    doubles.forEach((value, i) => assert.ok(Object.is(d.values[i], value), `${value} came back as ${d.values[i]}`));
    assert.deepStrictEqual(s.values, texts.map((text) => (text === null ? '' : text)));
    assert.deepStrictEqual(n.values, counts);
  });

  test('row objects, NaN and absent keys as missing, lone columns of empty values', async () => {
    const cases = [
      [[{ a: 1, b: 'x' }, { b: 'y' }, { a: NaN, c: 2 }], { a: [1, null, null], b: ['x', 'y', ''], c: [null, null, 2] }],
      [{ s: ['', 'a', ''] }, { s: ['', 'a', ''] }],
      [{ x: [null, 1, null] }, { x: [null, 1, null] }],
      [{ none: [], empty: [] }, { none: [], empty: [] }],
      [{ ['v'.repeat(32)]: [1.5] }, { ['v'.repeat(32)]: [1.5] }],
    ];
    for (const [input, expected] of cases) {
      await tarnwell.putData(input, { replace: true });
      const columns = byName(await tarnwell.getData());
      assert.deepStrictEqual(Object.fromEntries(Object.entries(columns).map(([name, column]) => [name, column.values])), expected);
    }
  });

  test('a changed dataset is kept unless replace is given', async () => {
    sync('use households, clear');
    await tarnwell.putData({ x: [1, 2] });
    // A dataset put from JavaScript is saved nowhere: it counts as changed.
    await assert.rejects(tarnwell.putData({ y: [3] }), (error) =>
      error.code === 'TARNWELL_DATA_CHANGED' && error.returnCode === 4 &&
      error.message === 'no; dataset in memory has changed since last saved');
    assert.deepStrictEqual((await tarnwell.getData()).map((column) => column.name), ['x']);
    await tarnwell.putData({ y: [3] }, { replace: true });
    assert.deepStrictEqual((await tarnwell.getData())[0].values, [3]);
  });
});

describe('putData checks before any engine command', () => {
  const readers = createDataReaders({
    run: () => assert.fail('an engine command ran'),
    beginDatasetCapture: () => assert.fail('a capture began'),
  });
  const rejects = (columns, options, Kind = TypeError) => assert.rejects(readers.putData(columns, options), (error) =>
    error instanceof Kind && error.code === 'TARNWELL_INVALID_ARGUMENT', String(Object.keys(Object(columns))));

  test('names the engine does not allow', async () => {
    for (const name of ['', '1a', 'a-b', 'a b', 'é', 'x'.repeat(33), '_n', '_N', '_b', '_cons', 'in', 'if',
      'using', 'with', 'byte', 'double', 'str', 'str10', 'strL', 'a"b', 'a\nb']) {
      await rejects({ [name]: [1] });
    }
  });

  test('shapes and values that cannot become a dataset', async () => {
    await rejects({});
    await rejects([]);
    await rejects(null);
    await rejects('x');
    await rejects({ a: [1, 2], b: [1] });
    await rejects({ a: [1, 'x'] });
    await rejects({ a: [true] });
    await rejects({ a: [1n] });
    await rejects({ a: 'abc' });
    await rejects([{ a: 1 }, 'row']);
    await rejects({ a: [1] }, { replace: 'yes' });
    await rejects({ a: [Infinity] }, undefined, RangeError);
    await rejects({ a: ['é'.repeat(1023)] }, undefined, RangeError);
  });
});
