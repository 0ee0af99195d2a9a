'use strict';

// The four dataset queries against the reference engine, which prints the
// real engine's layouts: the bundled sample dataset as a new user meets it,
// then the layouts that fixed rules used to cut wrongly.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const { referenceEnginePath } = require('./helpers');

const tarnwell = require('../..');

function run(code) {
  const result = tarnwell.executeSync(code);
  assert.strictEqual(result.returnCode, 0, `${code}\n${result.output}`);
  return result.output;
}

before(() => {
  assert.strictEqual(tarnwell.initSession(referenceEnginePath, false), true);
});

after(() => {
  tarnwell.shutdown();
});

test('the sample dataset as the queries read it', () => {
  run('use households');
  const variable = (name, type, format, valueLabel, label) => ({ name, type, format, valueLabel, label });
  assert.deepStrictEqual(tarnwell.getVarMetadata(), [
    variable('hhid', 'int', '%8.0g', null, 'Household identifier'),
    variable('region', 'byte', '%9.0g', 'regionlbl', 'Region of residence'),
    variable('income', 'double', '%10.2f', null, 'Monthly income'),
    variable('size', 'byte', '%8.0g', null, 'Household size'),
    variable('head_age', 'byte', '%8.0g', null, 'Age of household head'),
    variable('town', 'str14', '%14s', null, 'Town name'),
  ]);
  assert.deepStrictEqual(tarnwell.getDatasetInfo(), {
    observations: 120,
    variables: 6,
    source: 'households.dta',
    sortedBy: 'hhid',
  });
  const rows = tarnwell.getDataRows('hhid town', 4, 6);
  assert.deepStrictEqual(rows, {
    columns: ['hhid', 'town'],
    rows: [
      { rowNum: 4, values: ['4', 'Ashby'] },
      { rowNum: 5, values: ['5', 'Westholme Down'] },
      { rowNum: 6, values: ['6', 'Ashby'] },
    ],
  });
  const summary = tarnwell.getSummary();
  assert.deepStrictEqual(summary[0], { name: 'hhid', obs: 120, mean: 60.5, stdDev: 34.78505, min: 1, max: 120 });
  // A string variable: the engine prints its count and leaves the rest blank.
  assert.deepStrictEqual(summary.find((row) => row.name === 'town'),
    { name: 'town', obs: 0, mean: null, stdDev: null, min: null, max: null });
});

test('each row of the table of wrong results now reads right', () => {
  const cases = [
    {
      what: 'a dataset label that reads like the source',
      setup: 'use households, clear\nlabel data "Contains data from survey.dta"',
      query: () => tarnwell.getDatasetInfo(),
      expected: { observations: 120, variables: 6, source: 'households.dta', sortedBy: 'hhid' },
    },
    {
      what: 'a value with a line break',
      setup: 'use households, clear\nreplace town = "Aber" + char(10) + "dale" in 3',
      query: () => tarnwell.getDataRows('hhid town', 1, 4),
      expected: {
        columns: ['hhid', 'town'],
        rows: [
          { rowNum: 1, values: ['1', 'Marrowby'] },
          { rowNum: 2, values: ['2', 'Dunmere'] },
          { rowNum: 3, values: ['3', 'Aber\ndale'] },
          { rowNum: 4, values: ['4', 'Ashby'] },
        ],
      },
    },
    {
      what: 'strings left-aligned, with one and two inner blanks',
      setup: 'use households, clear\nformat town %-14s\nreplace town = "New  Pellham" in 1\nreplace town = "Ash by" in 2',
      query: () => tarnwell.getDataRows('town hhid', 1, 3).rows.map((row) => row.values),
      expected: [['New  Pellham', '1'], ['Ash by', '2'], ['Eastwick', '3']],
    },
    {
      what: 'counts of a million',
      setup: 'clear\nset obs 1250000\ngenerate x = 1',
      query: () => [tarnwell.getSummary()[0].obs, tarnwell.getDatasetInfo().observations],
      expected: [1250000, 1250000],
    },
    {
      what: 'a negative last row counts back from the end',
      setup: 'use households, clear',
      query: () => tarnwell.getDataRows('hhid', 119, -1).rows,
      expected: [
        { rowNum: 119, values: ['119'] },
        { rowNum: 120, values: ['120'] },
      ],
    },
  ];
  for (const { what, setup, query, expected } of cases) {
    run(setup);
    assert.deepStrictEqual(query(), expected, what);
  }
});

test('failures raise the engine message and row numbers out of range a RangeError', () => {
  run('use households, clear');
  const engineError = (message, returnCode) => (error) => {
    assert.strictEqual(error.constructor, Error);
    assert.strictEqual(error.message, message);
    assert.strictEqual(error.returnCode, returnCode);
    return true;
  };
  const cases = [
    [['nosuch', 1, 2], engineError('variable nosuch not found', 111)],
    [['hhid', 500, 600], engineError('Obs. nos. out of range', 198)],
    [['hhid', 5, 0], engineError('invalid syntax', 198)],
    [['hhid', 0, 0], RangeError],
    [['hhid', 2 ** 32 + 2, 2 ** 32 + 4], RangeError],
    [['hhid', -3, -1], RangeError],
  ];
  for (const [args, expected] of cases) {
    assert.throws(() => tarnwell.getDataRows(...args), expected, JSON.stringify(args));
  }
  // The session is unharmed, and an empty dataset lists no rows.
  assert.strictEqual(tarnwell.getDataRows('hhid', 1, 3).rows.length, 3);
  run('clear');
  assert.deepStrictEqual(tarnwell.getDataRows(), { columns: [], rows: [] });
  assert.deepStrictEqual(tarnwell.getVarMetadata(), []);
});
