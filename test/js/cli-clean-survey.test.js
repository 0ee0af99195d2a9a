'use strict';

// examples/clean-survey.do through the command line against the reference
// engine. The figures it prints are checked against the same CSV read here in
// JavaScript, so a cleaning step that loses or mangles a value shows up as a
// wrong count, mean or date rather than only as a missing heading.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { ROOT, startWatched } = require('./helpers');

const CLI = path.join(ROOT, 'bin', 'tarnwell.js');
const EXAMPLES = path.join(ROOT, 'examples');

// The raw file by hand: quoted fields hold the thousands separators.
function readRaw() {
  const [header, ...lines] = fs.readFileSync(path.join(EXAMPLES, 'survey-raw.csv'), 'utf8').trim().split('\n');
  const names = header.split(',');
  return lines.map((line) => {
    const fields = line.match(/("[^"]*"|[^,]*)(,|$)/g).map((f) => f.replace(/,$/, '').replace(/^"|"$/g, ''));
    return Object.fromEntries(names.map((name, i) => [name, fields[i]]));
  });
}

function isoDate(text) {
  const dmy = /^(\d\d)\/(\d\d)\/(\d{4})$/.exec(text);
  return dmy ? `${dmy[3]}-${dmy[2]}-${dmy[1]}` : text;
}

test('the cleaning example turns the messy survey into the figures the raw file holds', { timeout: 120000 }, async () => {
  const run = startWatched(process.execPath, [CLI, '--echo', 'clean-survey.do'], { cwd: EXAMPLES, stdio: ['ignore', 'pipe', 'pipe'] });
  const { code } = await run.exited;
  assert.strictEqual(code, 0, `${run.stdout}\n${run.stderr}`);
  assert.doesNotMatch(run.stdout, /^r\(\d+\);$/m);

  const raw = readRaw();
  const incomes = raw.filter((row) => row.income !== 'n/a').map((row) => Number(row.income.replace(/,/g, '')));
  const mean = incomes.reduce((a, b) => a + b, 0) / incomes.length;
  const sizesMissing = raw.filter((row) => row.household_size === 'n/a').length;
  const unanswered = raw.filter((row) => row.satisfaction === '8' || row.satisfaction === '9').length;

  const out = run.stdout;
  assert.match(out, new RegExp(`\\(${raw.length - incomes.length} missing values generated\\)`));
  assert.match(out, new RegExp(`household_size: contains nonnumeric characters; replaced as byte\\n\\(${sizesMissing} missing values generated\\)`));
  assert.match(out, new RegExp(`\\(satisfaction: ${unanswered} changes made\\)`));
  // tabstat's Total row: N, then the mean to seven significant digits.
  const total = /^ {6}Total \| +(\d+) +\d+\n {12}\| +([\d.]+) /m.exec(out);
  assert.ok(total, out);
  assert.strictEqual(Number(total[1]), incomes.length);
  assert.strictEqual(Number(total[2]), Number(mean.toPrecision(7)));
  // The regions come out as four spellings, whatever case and blanks they had.
  const groups = [...out.matchAll(/^ +(\w+) \| +\d+ +\d+$/gm)].map((m) => m[1]);
  assert.deepStrictEqual(groups, ['East', 'North', 'South', 'West', 'Total']);
  // Both date layouts read to the same calendar day.
  for (const row of raw.slice(0, 5)) {
    const line = new RegExp(`^ +${row.id}\\. \\| +${row.id} +\\w+ +${isoDate(row.interviewed)} +\\d+(\\.\\d+)? \\|$`, 'm');
    assert.match(out, line);
  }
  // The refusals and "don't know" stay apart, each as its own labelled row.
  const count = (name, value) => raw.filter((row) => row[name].trim().toLowerCase() === value).length;
  const tableRow = (label, n) => new RegExp(`^ +${label} \\| +${n} +[\\d.]+ +[\\d.]+$`, 'm');
  assert.match(out, tableRow("don't know", count('satisfaction', '8')));
  assert.match(out, tableRow('refused', count('satisfaction', '9')));
  assert.match(out, tableRow('refused', count('employed', 'refused')));
  assert.match(out, new RegExp(`Missing \\.a-\\.z: ${unanswered}/${raw.length}`));
});
