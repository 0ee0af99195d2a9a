#!/usr/bin/env node
'use strict';

// egen and collapse by group in the reference engine beside pandas on the
// same data (OBS observations, GROUPS groups, five doubles), in one run:
//
// - egen double m = mean(x1), by(g)   beside  df.groupby('g')['x1'].transform('mean')
// - collapse (mean) x1-x5, by(g)      beside  df.groupby('g')[x1..x5].mean()
// - collapse (median) x1, by(g)       beside  df.groupby('g')['x1'].median()
//
// Each figure is the median over ROUNDS; the ratio is engine / pandas
// (below 1: the engine is faster). pandas reads the engine's CSV first; its
// reading is not timed. Without python3 and pandas only the engine's
// figures are printed (TARNWELL_PYTHON names another Python).
//
//   node bench/groups.js
//   TARNWELL_BENCH_OBS=100000 TARNWELL_BENCH_ROUNDS=3 node bench/groups.js
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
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

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const PANDAS = `
import json, sys, time
import pandas as pd
path, rounds = sys.argv[1], int(sys.argv[2])
df = pd.read_csv(path)
xs = ['x1', 'x2', 'x3', 'x4', 'x5']
times = {'egen': [], 'collapse': [], 'median': []}
for _ in range(rounds):
    t = time.perf_counter(); df.groupby('g')['x1'].transform('mean'); times['egen'].append(time.perf_counter() - t)
    t = time.perf_counter(); df.groupby('g')[xs].mean(); times['collapse'].append(time.perf_counter() - t)
    t = time.perf_counter(); df.groupby('g')['x1'].median(); times['median'].append(time.perf_counter() - t)
print(json.dumps(times))
`;

function main() {
  if (!tarnwell.initSession(ENGINE)) throw new Error(`cannot start ${ENGINE}`);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-groups-'));
  const csv = path.join(folder, 'groups.csv');
  try {
    must(`clear\nset seed 1\nset obs ${OBS}\ngenerate long g = floor(runiform() * ${GROUPS})`);
    for (let i = 1; i <= 5; i += 1) must(`generate double x${i} = rnormal()`);
    must(`export delimited using "${csv}", replace`);
    const engine = { egen: [], collapse: [], median: [] };
    for (let round = 0; round < ROUNDS; round += 1) {
      engine.egen.push(timed('egen double m = mean(x1), by(g)'));
      must('drop m\npreserve');
      engine.collapse.push(timed('collapse (mean) x1-x5, by(g)'));
      must('restore\npreserve');
      engine.median.push(timed('collapse (median) x1, by(g)'));
      must('restore');
    }
    const python = spawnSync(PYTHON, ['-c', PANDAS, csv, String(ROUNDS)], { encoding: 'utf8' });
    const pandas = python.status === 0 ? JSON.parse(python.stdout) : null;
    console.log(`${OBS} observations, ${GROUPS} groups, median of ${ROUNDS} rounds (seconds)`);
    console.log('| row | engine | pandas | engine / pandas |');
    console.log('|---|---|---|---|');
    for (const [row, label] of [['egen', 'egen mean by group'], ['collapse', 'collapse (mean) of 5 by group'],
      ['median', 'collapse (median) by group']]) {
      const mine = median(engine[row]);
      const theirs = pandas ? median(pandas[row]) : NaN;
      console.log(`| ${label} | ${mine.toFixed(3)} | ${pandas ? theirs.toFixed(3) : 'n/a'} | ${pandas ? (mine / theirs).toFixed(2) : 'n/a'} |`);
    }
    if (!pandas) console.log(`(pandas not run: ${python.stderr.trim().split('\n').pop()})`);
  } finally {
    tarnwell.shutdown();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main();
