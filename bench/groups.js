#!/usr/bin/env node
'use strict';

// egen and collapse by group in the reference engine beside pandas on the
// same data (OBS observations, GROUPS groups, five doubles), in one run:
//
// - egen double m = mean(x1), by(g)   beside  df.groupby('g')['x1'].transform('mean')
// - collapse (mean) x1-x5, by(g)      beside  df.groupby('g')[x1..x5].mean()
// - collapse (median) x1, by(g)       beside  df.groupby('g')['x1'].median()
//
// pandas runs in a child process that reads the engine's CSV once (not
// timed) and then times one round each time it is asked, so that each of
// its rounds follows the engine's round under the same load. Each figure
// is the median over ROUNDS, and each ratio (engine / pandas, below 1: the
// engine is faster) the median of the rounds' ratios. Without python3 and
// pandas only the engine's figures are printed (TARNWELL_PYTHON names
// another Python).
//
//   node bench/groups.js
//   TARNWELL_BENCH_OBS=100000 TARNWELL_BENCH_ROUNDS=3 node bench/groups.js
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSideProcess, median } = require('./side-process');
const tarnwell = require('..');

const OBS = Number(process.env.TARNWELL_BENCH_OBS || 1000000);
const GROUPS = Number(process.env.TARNWELL_BENCH_GROUPS || 1000);
const ROUNDS = Number(process.env.TARNWELL_BENCH_ROUNDS || 5);
const ENGINE = path.join(__dirname, '..', 'build', 'Release', 'libtarnwell_reference.so');
// The system Python, where the CI installs pandas.
const PYTHON = process.env.TARNWELL_PYTHON || '/usr/bin/python3';

function must(code) {
  const result = tarnwell.executeSync(code);
  if (result.returnCode !== 0) throw new Error(`${code}: ${result.output}`);
}

function timed(code) {
  const start = process.hrtime.bigint();
  must(code);
  return Number(process.hrtime.bigint() - start) / 1e9;
}


const PANDAS = `
import json, sys, time
import pandas as pd
df = pd.read_csv(sys.argv[1])
xs = ['x1', 'x2', 'x3', 'x4', 'x5']
print('ready', flush=True)
for _ in sys.stdin:
    times = {}
    t = time.perf_counter(); df.groupby('g')['x1'].transform('mean'); times['egen'] = time.perf_counter() - t
    t = time.perf_counter(); df.groupby('g')[xs].mean(); times['collapse'] = time.perf_counter() - t
    t = time.perf_counter(); df.groupby('g')['x1'].median(); times['median'] = time.perf_counter() - t
    print(json.dumps(times), flush=True)
`;

async function main() {
  if (!tarnwell.initSession(ENGINE)) throw new Error(`cannot start ${ENGINE}`);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-groups-'));
  const csv = path.join(folder, 'groups.csv');
  try {
    must(`clear\nset seed 1\nset obs ${OBS}\ngenerate long g = floor(runiform() * ${GROUPS})`);
    for (let i = 1; i <= 5; i += 1) must(`generate double x${i} = rnormal()`);
    must(`export delimited using "${csv}", replace`);
    const pandas = await startSideProcess('pandas', PYTHON, ['-c', PANDAS, csv]);
    const rows = ['egen', 'collapse', 'median'];
    const engine = { egen: [], collapse: [], median: [] };
    const theirs = { egen: [], collapse: [], median: [] };
    const ratios = { egen: [], collapse: [], median: [] };
    for (let round = 0; round < ROUNDS; round += 1) {
      const mine = {};
      mine.egen = timed('egen double m = mean(x1), by(g)');
      must('drop m\npreserve');
      mine.collapse = timed('collapse (mean) x1-x5, by(g)');
      must('restore\npreserve');
      mine.median = timed('collapse (median) x1, by(g)');
      must('restore');
      const other = pandas ? await pandas.ask() : null;
      for (const row of rows) {
        engine[row].push(mine[row]);
        if (other) {
          theirs[row].push(other[row]);
          ratios[row].push(mine[row] / other[row]);
        }
      }
    }
    if (pandas) pandas.stop();
    console.log(`${OBS} observations, ${GROUPS} groups, median of ${ROUNDS} rounds (seconds)`);
    console.log('| row | engine | pandas | engine / pandas |');
    console.log('|---|---|---|---|');
    const labels = { egen: 'egen mean by group', collapse: 'collapse (mean) of 5 by group', median: 'collapse (median) by group' };
    for (const row of rows) {
      const shown = (values, digits) => (values.length ? median(values).toFixed(digits) : 'n/a');
      console.log(`| ${labels[row]} | ${shown(engine[row], 3)} | ${shown(theirs[row], 3)} | ${shown(ratios[row], 2)} |`);
    }
  } finally {
    tarnwell.shutdown();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
