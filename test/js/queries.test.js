'use strict';

// The four dataset queries end to end: the scripted engine answers the
// commands they send from canned fixture texts and logs every command it
// receives, so each test checks both what JavaScript gets back and exactly
// which command texts reached the engine.
const { test, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { ROOT, enginePath } = require('./helpers');

const SHARED_FIXTURES = path.join(ROOT, 'test', 'fixtures', 'queries');
const JS_FIXTURES = path.join(ROOT, 'test', 'fixtures', 'queries-js');
// Every query command fails: each file ends with the engine's "r(N);".
const FAILING_FIXTURES = path.join(ROOT, 'test', 'fixtures', 'queries-failing');
const SCRATCH = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-queries-'));
// A fixture folder with no files: every query command prints nothing.
const NO_FIXTURES = path.join(SCRATCH, 'empty');
const LOG = path.join(SCRATCH, 'commands.jsonl');
fs.mkdirSync(NO_FIXTURES);

// The engine reads both variables on every command; they must be in the
// process environment before the library is loaded.
process.env.TARNWELL_SCRIPTED_FIXTURES = SHARED_FIXTURES;
process.env.TARNWELL_SCRIPTED_LOG = LOG;

const tarnwell = require('../..');
const ENGINE = enginePath();

const VAR_LIST_ERROR = {
  constructor: TypeError,
  message: 'getDataRows requires varList to be a list of variable names',
};
const EMPTY_ROWS = { columns: [], rows: [] };

after(() => {
  tarnwell.shutdown();
  fs.rmSync(SCRATCH, { recursive: true, force: true });
});

// Points the engine at a fixture folder, starts the session if need be and
// empties the command log.
function useFixtures(folder) {
  process.env.TARNWELL_SCRIPTED_FIXTURES = folder;
  if (!tarnwell.isInitialized()) assert.strictEqual(tarnwell.initSession(ENGINE), true);
  fs.writeFileSync(LOG, '');
}

// The command texts the engine has received since the last useFixtures.
// The queries always run without echo.
function loggedCommands() {
  if (!fs.existsSync(LOG)) return [];
  const entries = fs.readFileSync(LOG, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
  for (const entry of entries) assert.strictEqual(entry.echo, 0, entry.code);
  return entries.map((entry) => entry.code);
}

function assertPlainObject(value, keys) {
  assert.strictEqual(Object.getPrototypeOf(value), Object.prototype);
  assert.deepStrictEqual(Object.keys(value), keys);
}

function assertEmptyAnswers() {
  assert.strictEqual(tarnwell.getDatasetInfo(), null);
  assert.deepStrictEqual(tarnwell.getVarMetadata(), []);
  assert.deepStrictEqual(tarnwell.getSummary(), []);
  for (const args of [[], ['hhid', 2, 5], ['']]) {
    const result = tarnwell.getDataRows(...args);
    assertPlainObject(result, ['columns', 'rows']);
    assert.deepStrictEqual(result, EMPTY_ROWS);
  }
}

test('without a session every query answers empty and nothing reaches an engine', () => {
  assert.strictEqual(tarnwell.isInitialized(), false);
  assertEmptyAnswers();
  // The variable list is checked before readiness.
  assert.throws(() => tarnwell.getDataRows('a; drop'), VAR_LIST_ERROR);
  assert.deepStrictEqual(loggedCommands(), []);
});

test('getDatasetInfo reads the overview from "describe, short"', () => {
  const cases = [
    // The dataset label beside the count reads "Contains data from survey.dta".
    [SHARED_FIXTURES, { observations: 1250000, variables: 8, source: 'households.dta', sortedBy: 'hhid' }],
    [JS_FIXTURES, { observations: 1234, variables: 36, source: '/data/panel wide.dta', sortedBy: null }],
  ];
  for (const [folder, expected] of cases) {
    useFixtures(folder);
    const info = tarnwell.getDatasetInfo('ignored', 1);
    assertPlainObject(info, ['observations', 'variables', 'source', 'sortedBy']);
    assert.deepStrictEqual(info, expected);
    assert.deepStrictEqual(loggedCommands(), ['describe, short']);
  }
});

test('getVarMetadata gives one record per variable line of "describe"', () => {
  const variable = (name, type, format, valueLabel, label) => ({ name, type, format, valueLabel, label });
  const cases = [
    // Under the table's heading, by its columns.
    [SHARED_FIXTURES, [
      variable('hhid', 'long', '%12.0g', null, 'Household identifier'),
      variable('region', 'byte', '%9.0g', 'regionlbl', 'Region of residence'),
      variable('income', 'double', '%10.2f', null, 'Monthly income'),
      variable('size', 'byte', '%8.0g', null, 'Household size'),
      variable('owner', 'byte', '%8.0g', 'ownlbl', null),
      variable('household_he~e', 'byte', '%8.0g', null, 'Age of household head'),
      variable('town', 'str14', '%14s', null, 'Town name'),
      variable('street', 'str24', '%-24s', null, '"Street" and number'),
    ]],
    // Without the heading, the rest of a line splits at its first space.
    [JS_FIXTURES, [
      variable('id', 'long', '%12.0g', null, null),
      variable('flag', 'byte', '', null, null),
      variable('note', 'str40', '%40s', null, '"Free text, as entered"'),
      variable('grp', 'int', '%8.0g', 'grplbl', null),
    ]],
  ];
  for (const [folder, expected] of cases) {
    useFixtures(folder);
    const variables = tarnwell.getVarMetadata(true);
    assert.ok(Array.isArray(variables));
    for (const element of variables) {
      assertPlainObject(element, ['name', 'type', 'format', 'valueLabel', 'label']);
    }
    assert.deepStrictEqual(variables, expected);
    assert.deepStrictEqual(loggedCommands(), ['describe']);
  }
});

test('getSummary gives numbers for every statistic of the "summarize" table', () => {
  const row = (name, obs, mean, stdDev, min, max) => ({ name, obs, mean, stdDev, min, max });
  const cases = [
    // Counts of a thousand and more carry separators and read whole.
    [SHARED_FIXTURES, [
      row('hhid', 1250000, 625000.5, 360844.1, 1, 1250000),
      row('region', 1250000, 2.475, 1.120267, 1, 4),
      row('income', 1187500, 2514.331, 803.2071, 812.25, 4980.5),
      row('size', 1250000, 3.558333, 1.702373, 1, 9),
      row('owner', 999, 0.4994995, 0.5002497, 0, 1),
      row('head_age', 1250000, 45.35, 13.02921, 19, 81),
      // String variables: the engine prints a count and leaves the rest blank.
      row('town', 0, null, null, null, null),
      row('street', 0, null, null, null, null),
    ]],
    // A printed "." is 0, never null; infinities and NaN stay numbers.
    [JS_FIXTURES, [row('ratio', 10, 0, Infinity, -Infinity, NaN)]],
  ];
  for (const [folder, expected] of cases) {
    useFixtures(folder);
    const summary = tarnwell.getSummary({});
    assert.ok(Array.isArray(summary));
    for (const element of summary) {
      assertPlainObject(element, ['name', 'obs', 'mean', 'stdDev', 'min', 'max']);
    }
    assert.deepStrictEqual(summary, expected);
    assert.deepStrictEqual(loggedCommands(), ['summarize']);
  }
});

// Cells keep their inner blanks, in right-aligned (town) and left-aligned
// (street) string columns; an empty string keeps its place.
const LISTED = [
  ['1', 'North', '2410.50', '4', 'Yes', '38', 'Aberdale', '12 Mill Lane'],
  ['2', 'South', '1830.00', '2', 'No', '61', 'Westholme Down', '3  Church Street'],
  ['3', 'East', '.', '5', '.', '44', 'New  Pellham', ''],
  ['4', 'West', '3120.75', '3', 'Yes', '29', 'Aberdale', 'Flat 2, 7 Quay Road'],
  ['5', 'North', '980.25', '1', 'No', '72', 'Dunmallow', '1  The  Green'],
];
const NAMES = 'hhid region income size owner head_age town street';

test('getDataRows lists the window as strings under the header columns', () => {
  useFixtures(SHARED_FIXTURES);
  const result = tarnwell.getDataRows();
  assertPlainObject(result, ['columns', 'rows']);
  assert.deepStrictEqual(result.columns, NAMES.split(' '));
  for (const row of result.rows) assertPlainObject(row, ['rowNum', 'values']);
  assert.deepStrictEqual(result.rows, LISTED.map((values, i) => ({ rowNum: 1 + i, values })));
  assert.deepStrictEqual(loggedCommands(), ['ds', `list ${NAMES} in 1/100, noobs clean`]);
});

test('the default variable list is "_all" exactly, and "ds" names it', () => {
  const fromDs = `list ${NAMES} in 1/100, noobs clean`;
  const cases = [
    [[], ['ds', fromDs]],
    [['_all'], ['ds', fromDs]],
    [[undefined], ['ds', fromDs]],
    [[['hhid']], ['ds', fromDs]],
    [[42, 3], ['ds', fromDs.replace('1/100', '3/100')]],
    [['_ALL'], ['list _ALL in 1/100, noobs clean']],
    [[' _all'], ['list  _all in 1/100, noobs clean']],
    [['_all '], ['list _all  in 1/100, noobs clean']],
  ];
  for (const [args, commands] of cases) {
    useFixtures(SHARED_FIXTURES);
    const result = tarnwell.getDataRows(...args);
    assert.strictEqual(result.rows.length, LISTED.length, JSON.stringify(args));
    assert.deepStrictEqual(loggedCommands(), commands, JSON.stringify(args));
  }
});

test('the names from "ds" stop at 30, skipping lines that begin with "---"', () => {
  useFixtures(JS_FIXTURES);
  const names = Array.from({ length: 30 }, (_, i) => `v${String(i + 1).padStart(2, '0')}`);
  // This folder has no list output: the rows come back empty.
  assert.deepStrictEqual(tarnwell.getDataRows('_all', 5, 9), EMPTY_ROWS);
  assert.deepStrictEqual(loggedCommands(), ['ds', `list ${names.join(' ')} in 5/9, noobs clean`]);

  // "ds" printing nothing leaves "_all" itself in the command.
  useFixtures(NO_FIXTURES);
  assert.deepStrictEqual(tarnwell.getDataRows(), EMPTY_ROWS);
  assert.deepStrictEqual(loggedCommands(), ['ds', 'list _all in 1/100, noobs clean']);
});

test('row numbers go into the command and number the rows from the first', () => {
  const cases = [
    // [firstRow, lastRow] arguments, command range, first rowNum
    [[2], '2/100', 2],
    [['5', 9], '1/9', 1],
    [[3, '50'], '3/100', 3],
    [[10, 2], '10/2', 10],
    // A negative last row counts back from the end: numbering needs only the first.
    [[7, -1], '7/-1', 7],
    [[1, -2147483648], '1/-2147483648', 1],
    [[null, true], '1/100', 1],
    [[undefined, 4.0], '1/4', 1],
    [[2147483647, 2147483647], '2147483647/2147483647', 2147483647],
  ];
  for (const [rowArgs, range, first] of cases) {
    useFixtures(SHARED_FIXTURES);
    const result = tarnwell.getDataRows('hhid', ...rowArgs);
    assert.deepStrictEqual(loggedCommands(), [`list hhid in ${range}, noobs clean`], String(rowArgs));
    assert.deepStrictEqual(result.rows.map((row) => row.rowNum), LISTED.map((_, i) => first + i), String(rowArgs));
  }
});

test('a row number that is no observation number raises a RangeError before the engine', () => {
  const FIRST = { constructor: RangeError, message: 'getDataRows requires firstRow to be an integer from 1 to 2147483647' };
  const LAST = {
    constructor: RangeError,
    message: 'getDataRows requires lastRow to be an integer from -2147483648 to 2147483647',
  };
  const cases = [
    [[2.7], FIRST],
    [[0, 0], FIRST],
    [[-3, -1], FIRST],
    [[NaN], FIRST],
    [[Infinity], FIRST],
    [[2 ** 31], FIRST],
    [[2 ** 32 + 2, 2 ** 32 + 4], FIRST],
    [[-0.5, 3], FIRST],
    [[1, 2.5], LAST],
    [[1, NaN], LAST],
    [[1, -Infinity], LAST],
    [[1, 2 ** 31], LAST],
    [[1, -(2 ** 31) - 1], LAST],
  ];
  for (const [rowArgs, expected] of cases) {
    useFixtures(SHARED_FIXTURES);
    assert.throws(() => tarnwell.getDataRows('hhid', ...rowArgs), expected, String(rowArgs));
    assert.throws(() => tarnwell.getDataRows(undefined, ...rowArgs), expected, String(rowArgs));
    assert.deepStrictEqual(loggedCommands(), [], String(rowArgs));
  }
  // Arguments are checked in order: a bad variable list is reported first.
  assert.throws(() => tarnwell.getDataRows('a;b', 0), VAR_LIST_ERROR);
});

test('a failed query command raises the engine\'s own message with its return code', () => {
  const cases = [
    ['getDatasetInfo', [], '--Break--', 1, ['describe, short']],
    ['getVarMetadata', [], 'no room to add more variables\nop. sys. refuses to provide memory', 909, ['describe']],
    ['getSummary', [], 'no observations', 2000, ['summarize']],
    ['getDataRows', ['hhid', 1, 2], 'variable nosuch not found', 111, ['list hhid in 1/2, noobs clean']],
    // "ds" fails without a message: the list command is not sent.
    ['getDataRows', [], 'StataSO_Execute failed with return code: 198', 198, ['ds']],
  ];
  for (const [name, args, message, returnCode, commands] of cases) {
    useFixtures(FAILING_FIXTURES);
    assert.throws(
      () => tarnwell[name](...args),
      (error) => {
        assert.strictEqual(error.constructor, Error, name);
        assert.strictEqual(error.message, message, name);
        assert.strictEqual(error.returnCode, returnCode, name);
        return true;
      }
    );
    assert.deepStrictEqual(loggedCommands(), commands, name);
  }
  // The session goes on.
  useFixtures(SHARED_FIXTURES);
  assert.strictEqual(tarnwell.getSummary().length, 8);
});

test('variable lists of names and patterns reach the engine unchanged', () => {
  const accepted = [
    'hhid', 'hhid region town', 'a*', 'x?', 'a-b', '~', 'inc*  s?ze\thead_age',
    'income', 'ifx', 'in_', 'usingx', 'v1-v30', '_x~y', '', '   ',
  ];
  for (const varList of accepted) {
    useFixtures(SHARED_FIXTURES);
    const result = tarnwell.getDataRows(varList);
    assert.strictEqual(result.rows.length, LISTED.length, JSON.stringify(varList));
    assert.deepStrictEqual(loggedCommands(), [`list ${varList} in 1/100, noobs clean`]);
  }
});

test('variable lists that could carry more than names are refused before the engine', () => {
  const refused = [
    ['newline', 'a\nsummarize'],
    ['carriage return', 'a\rb'],
    ['comma', 'a, noobs'],
    ['comment', 'a // note'],
    ['double quote', 'a"b'],
    ['single quote', "a'b"],
    ['backtick', '`a\''],
    ['dollar', '$names'],
    ['if', 'a if b'],
    ['in', 'a in 1/5'],
    ['using', 'a using data'],
    ['semicolon', 'a; drop a'],
    ['keyword glued to a wildcard', 'if*'],
    ['keyword glued to a hyphen', 'in-5'],
    ['two hyphens', 'a-b-c'],
    ['leading hyphen', '-a'],
    ['trailing hyphen', 'a-'],
    ['parenthesis', '(a)'],
    ['equals sign', 'a=1'],
    ['non-ASCII letter', 'größe'],
  ];
  useFixtures(SHARED_FIXTURES);
  for (const [what, varList] of refused) {
    assert.throws(() => tarnwell.getDataRows(varList, 1, 5), VAR_LIST_ERROR, what);
  }
  assert.deepStrictEqual(loggedCommands(), []);
  // The session is unharmed.
  assert.strictEqual(tarnwell.getDataRows('hhid').rows.length, LISTED.length);
});

test('with a session but no output the queries answer empty', () => {
  useFixtures(NO_FIXTURES);
  assert.strictEqual(tarnwell.getDatasetInfo(), null);
  assert.deepStrictEqual(tarnwell.getVarMetadata(), []);
  assert.deepStrictEqual(tarnwell.getSummary(), []);
  assert.deepStrictEqual(tarnwell.getDataRows('hhid'), EMPTY_ROWS);
  assert.deepStrictEqual(loggedCommands(), ['describe, short', 'describe', 'summarize', 'list hhid in 1/100, noobs clean']);
});

test('after shutdown every query answers empty and nothing reaches the engine', () => {
  useFixtures(SHARED_FIXTURES);
  assert.strictEqual(tarnwell.getSummary().length, 8);
  assert.strictEqual(tarnwell.shutdown(), true);
  fs.writeFileSync(LOG, '');
  assertEmptyAnswers();
  assert.throws(() => tarnwell.getDataRows('a if 1'), VAR_LIST_ERROR);
  assert.deepStrictEqual(loggedCommands(), []);
});
