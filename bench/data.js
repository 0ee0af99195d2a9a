#!/usr/bin/env node
'use strict';

// getData and putData beside their references, measured in the same rounds
// so that each ratio compares figures taken under the same load:
//
// - getData of OBS observations x 10 doubles, beside the engine writing the
//   same CSV bytes through the capture channel alone (target: at least 0.5);
// - the CSV reader of getData beside csv-parse (with Number() on each field)
//   on the same text;
// - putData of the same columns, beside writing their CSV file alone
//   (target: within 3 times).
//
// Each ratio is taken within a round and the median over rounds printed.
// Two datasets: full-precision doubles (rnormal()*1000, 16-17 digits each)
// and two-decimal amounts (round(runiform()*1e5, .01)).
//
// And the binary capture (the reference engine's capturebin), on the
// full-precision doubles:
//
// - getData({ typed: true }) beside filling Float64Arrays value by value
//   from the same captured bytes already in memory (target: at least 0.5);
// - the default form (arrays with null) beside the same (target: 0.1);
// - putData beside writing the columns' bytes to a file (target: within 2);
// - getData of one string column of OBS rows beside Buffer.toString over
//   the same string bytes (target: within 3 times).
//
//   node bench/data.js                 1,000,000 observations, 3 rounds
//   TARNWELL_BENCH_OBS=100000 TARNWELL_BENCH_ROUNDS=2 node bench/data.js
const fs = require('fs');
const os = require('os');
const path = require('path');
const { parse } = require('csv-parse/sync');
const tarnwell = require('..');
const { parseCsv } = require('../lib/csv');
const { decodeCapture } = require('../lib/capture-format');

const OBS = Number(process.env.TARNWELL_BENCH_OBS || 1000000);
const ROUNDS = Number(process.env.TARNWELL_BENCH_ROUNDS || 3);
const VARIABLES = 10;
// csv-parse runs on the first rows only, to keep the run short; rates are
// per byte either way.
const CSV_PARSE_ROWS = Math.min(OBS, 100000);

const DATASETS = {
  'full-precision doubles': 'rnormal()*1000',
  'two-decimal amounts': 'round(runiform()*100000, .01)',
};

function seconds(start) {
  return Number(process.hrtime.bigint() - start) / 1e9;
}

async function timed(body) {
  const start = process.hrtime.bigint();
  const value = await body();
  return { value, time: seconds(start) };
}

function must(code) {
  const result = tarnwell.executeSync(code);
  if (result.returnCode !== 0) throw new Error(`${code}: ${result.output}`);
}

function makeDataset(expression) {
  must(`clear\nset obs ${OBS}`);
  for (let i = 1; i <= VARIABLES; i += 1) must(`generate double x${i} = ${expression}`);
}

function captureAlone() {
  const token = tarnwell.beginDatasetCapture();
  must(`capturecsv ${token}`);
  return tarnwell.finishDatasetCapture(token);
}

// The CSV of the columns, as plainly as JavaScript writes it: the reference
// for putData, which writes the same bytes plus one marker row.
function writeCsvAlone(file, columns) {
  const fd = fs.openSync(file, 'w', 0o600);
  try {
    let text = `${columns.map((column) => column.name).join(',')}\n`;
    const values = columns.map((column) => column.values);
    for (let row = 0; row < OBS; row += 1) {
      let line = String(values[0][row]);
      for (let c = 1; c < values.length; c += 1) line += `,${values[c][row]}`;
      text += `${line}\n`;
      if (text.length >= 1 << 20) {
        fs.writeSync(fd, text);
        text = '';
      }
    }
    fs.writeSync(fd, text);
  } finally {
    fs.closeSync(fd);
  }
}

function csvParseNumbers(text) {
  const records = parse(text, { from_line: 2 });
  const columns = Array.from({ length: VARIABLES }, () => new Array(records.length));
  records.forEach((record, row) => record.forEach((field, c) => {
    columns[c][row] = field === '' ? null : Number(field);
  }));
  return columns;
}

function median(list) {
  const sorted = [...list].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function measureRound(samples, name, scratch) {
  const record = (key, value) => {
    const full = `${name}|${key}`;
    (samples[full] = samples[full] || []).push(value);
  };
  const engine = await timed(() => captureAlone());
  const bytes = engine.value.length;
  record('bytes', bytes);
  record('engine', bytes / engine.time);

  const got = await timed(() => tarnwell.getData());
  record('getData', bytes / got.time);
  record('get-ratio', engine.time / got.time);

  // The reader as getData runs it: on the captured bytes.
  const kinds = new Array(VARIABLES).fill('number');
  const ours = await timed(() => parseCsv(engine.value, kinds));
  const text = engine.value.toString('utf8');
  record('reader', bytes / ours.time);
  let cut = 0;
  for (let line = 0; line <= CSV_PARSE_ROWS; line += 1) cut = text.indexOf('\n', cut) + 1;
  const head = text.slice(0, cut);
  const reference = await timed(() => csvParseNumbers(head));
  const oursHead = await timed(() => parseCsv(Buffer.from(head), kinds));
  record('csv-parse', Buffer.byteLength(head) / reference.time);
  record('reader-head', Buffer.byteLength(head) / oursHead.time);

  const file = path.join(scratch, 'alone.csv');
  const write = await timed(() => writeCsvAlone(file, got.value));
  record('write', write.time);
  fs.rmSync(file, { force: true });
  const put = await timed(() => tarnwell.putData(Object.fromEntries(got.value.map((column) => [column.name, column.values])), { replace: true }));
  record('putData', put.time);
  record('put-ratio', put.time / write.time);
}

function captureBinaryAlone(varlist = '') {
  const token = tarnwell.beginDatasetCapture();
  must(`capturebin ${token} ${varlist}`.trim());
  return tarnwell.finishDatasetCapture(token);
}

// The reference reading: every double of every column copied into a fresh
// Float64Array, from the same bytes in memory.
function fillFloat64Arrays(bytes) {
  const { rows, variables } = decodeCapture(bytes, Number(bytes.readBigUInt64LE(16)));
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.length);
  return variables.map((variable) => {
    const values = new Float64Array(rows);
    for (let i = 0; i < rows; i += 1) values[i] = view.getFloat64(variable.offset + 8 * i, true);
    return values;
  });
}

async function measureBinaryRound(samples, scratch) {
  const record = (key, value) => (samples[`binary|${key}`] = samples[`binary|${key}`] || []).push(value);
  const bytes = captureBinaryAlone();
  const fill = await timed(() => fillFloat64Arrays(bytes));
  const typed = await timed(() => tarnwell.getData({ typed: true }));
  const plain = await timed(() => tarnwell.getData());
  record('fill', fill.time);
  record('typed', typed.time);
  record('plain', plain.time);
  record('typed-ratio', fill.time / typed.time);
  record('plain-ratio', fill.time / plain.time);

  const file = path.join(scratch, 'alone.bin');
  const columns = Object.fromEntries(typed.value.map((column) => [column.name, column.values]));
  const write = await timed(() => fs.promises.writeFile(file, bytes, { mode: 0o600 }));
  fs.rmSync(file, { force: true });
  const put = await timed(() => tarnwell.putData(columns, { replace: true }));
  record('write', write.time);
  record('put', put.time);
  record('put-ratio', put.time / write.time);

  must(`clear\nset obs ${OBS}\ngenerate str24 s = "observation " + string(_n) + " of many"`);
  const strings = captureBinaryAlone();
  const { variables } = decodeCapture(strings, Number(strings.readBigUInt64LE(16)));
  const decode = await timed(() => strings.toString('utf8', variables[0].data, strings.length));
  const got = await timed(() => tarnwell.getData());
  record('string', got.time);
  record('decode', decode.time);
  record('string-ratio', got.time / decode.time);
}

async function main() {
  tarnwell.initSession(tarnwell.referenceEnginePath, false);
  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-bench-'));
  const samples = {};
  try {
    for (let round = 1; round <= ROUNDS; round += 1) {
      for (const [name, expression] of Object.entries(DATASETS)) {
        process.stderr.write(`round ${round}/${ROUNDS}: ${name}\n`);
        makeDataset(expression);
        await measureRound(samples, name, scratch);
      }
      process.stderr.write(`round ${round}/${ROUNDS}: binary capture\n`);
      makeDataset(DATASETS['full-precision doubles']);
      await measureBinaryRound(samples, scratch);
    }
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
    tarnwell.shutdown();
  }

  const mb = (rate) => (rate / 1e6).toFixed(1);
  const lines = [
    `getData and putData, ${OBS.toLocaleString('en-US')} observations x ${VARIABLES} doubles, median of ${ROUNDS} rounds`,
    '',
    '| Data | CSV MB | engine capture alone MB/s | getData MB/s | ratio (target >= 0.5) | reader MB/s | reader / csv-parse (first rows) | write CSV alone s | putData s | ratio (target <= 3) |',
    '|---|---|---|---|---|---|---|---|---|---|',
  ];
  for (const name of Object.keys(DATASETS)) {
    const m = (key) => median(samples[`${name}|${key}`]);
    lines.push(`| ${name} | ${(m('bytes') / 1e6).toFixed(0)} | ${mb(m('engine'))} | ${mb(m('getData'))} | ` +
      `${m('get-ratio').toFixed(2)} | ${mb(m('reader'))} | ` +
      `${(m('reader-head') / m('csv-parse')).toFixed(1)}x (${mb(m('reader-head'))} vs ${mb(m('csv-parse'))}) | ` +
      `${m('write').toFixed(2)} | ${m('putData').toFixed(2)} | ${m('put-ratio').toFixed(2)} |`);
  }
  const b = (key) => median(samples[`binary|${key}`]);
  lines.push('', `Binary capture, ${OBS.toLocaleString('en-US')} observations, median of ${ROUNDS} rounds`, '',
    '| Row | time s | reference s | ratio | target |', '|---|---|---|---|---|',
    `| getData({ typed: true }) vs filling Float64Arrays from the bytes | ${b('typed').toFixed(3)} | ${b('fill').toFixed(3)} | ${b('typed-ratio').toFixed(2)}x speed | >= 0.5 |`,
    `| getData() default form vs the same | ${b('plain').toFixed(3)} | ${b('fill').toFixed(3)} | ${b('plain-ratio').toFixed(2)}x speed | >= 0.1 |`,
    `| putData of the typed columns vs writing their bytes to a file | ${b('put').toFixed(3)} | ${b('write').toFixed(3)} | ${b('put-ratio').toFixed(2)}x time | <= 2 |`,
    `| getData of a string column vs Buffer.toString of its bytes | ${b('string').toFixed(3)} | ${b('decode').toFixed(3)} | ${b('string-ratio').toFixed(2)}x time | <= 3 |`);
  console.log(lines.join('\n'));
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
