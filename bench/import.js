#!/usr/bin/env node
'use strict';

// import delimited in the reference engine beside pandas read_csv and R's
// data.table::fread on one thread, reading the same CSV (OBS observations:
// two integer columns, five doubles written to 17 significant digits and a
// short text) in one run.
//
// Each reader lives in its own process (the engine in this one) and is
// asked for one round right after the engine's, so every round of each
// tool runs under the same load. A figure is the median over ROUNDS, a
// ratio (engine / other, below 1: the engine is faster) the median of the
// rounds' ratios. Extra memory is the peak resident size during the first
// read less the size before it (the peak is reset through
// /proc/self/clear_refs), as a multiple of the file's size: later rounds
// reuse what the allocator kept from the round before, so only the first
// shows what a read costs. fread's is not measured. A tool
// that is missing leaves its columns as n/a (TARNWELL_PYTHON and
// TARNWELL_RSCRIPT name other interpreters).
//
//   node bench/import.js
//   TARNWELL_BENCH_OBS=200000 TARNWELL_BENCH_ROUNDS=3 node bench/import.js
const fs = require('fs');
const os = require('os');
const path = require('path');
const { startSideProcess, median } = require('./side-process');
const tarnwell = require('..');

const OBS = Number(process.env.TARNWELL_BENCH_OBS || 1000000);
const ROUNDS = Number(process.env.TARNWELL_BENCH_ROUNDS || 5);
const ENGINE = path.join(__dirname, '..', 'build', 'Release', 'libtarnwell_reference.so');
const PYTHON = process.env.TARNWELL_PYTHON || '/usr/bin/python3';
const RSCRIPT = process.env.TARNWELL_RSCRIPT || 'Rscript';

function must(code) {
  const result = tarnwell.executeSync(code);
  if (result.returnCode !== 0) throw new Error(`${code}: ${result.output}`);
}


// Resident and peak resident bytes of this process.
function residentBytes(field) {
  const line = fs.readFileSync('/proc/self/status', 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return Number(line.split(/\s+/)[1]) * 1024;
}

const PANDAS = `
import json, sys, time
import pandas as pd
def kib(field):
    with open('/proc/self/status') as status:
        return next(int(l.split()[1]) for l in status if l.startswith(field + ':')) * 1024
print('ready', flush=True)
for _ in sys.stdin:
    with open('/proc/self/clear_refs', 'w') as refs:
        refs.write('5')
    before = kib('VmRSS')
    t = time.perf_counter(); df = pd.read_csv(sys.argv[1]); seconds = time.perf_counter() - t
    print(json.dumps({'seconds': seconds, 'extra': kib('VmHWM') - before}), flush=True)
    del df
`;

const FREAD = `
suppressMessages(library(data.table))
setDTthreads(1)
args <- commandArgs(trailingOnly = TRUE)
input <- file("stdin")
open(input)
cat("ready\\n")
while (length(readLines(input, n = 1)) > 0) {
  seconds <- system.time(d <- fread(args[1]))[["elapsed"]]
  rm(d)
  invisible(gc())
  cat(sprintf('{"seconds": %.6f}\\n', seconds))
}
`;

async function main() {
  if (!tarnwell.initSession(ENGINE)) throw new Error(`cannot start ${ENGINE}`);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-import-'));
  const csv = path.join(folder, 'import.csv');
  try {
    must(`clear\nset seed 1\nset obs ${OBS}\ngenerate long id = _n\ngenerate long g = floor(runiform() * 1000)`);
    for (let i = 1; i <= 5; i += 1) must(`generate double x${i} = rnormal() * 10^${i - 1}`);
    must(`generate str8 name = "n" + string(mod(_n, 97))\nexport delimited using "${csv}", replace\nclear`);
    const bytes = fs.statSync(csv).size;
    const pandas = await startSideProcess('pandas', PYTHON, ['-c', PANDAS, csv]);
    const fread = await startSideProcess('fread', RSCRIPT, ['-e', FREAD, csv]);
    const engine = { seconds: [], extra: [] };
    const others = { pandas: { seconds: [], extra: [], ratios: [] }, fread: { seconds: [], extra: [], ratios: [] } };
    for (let round = 0; round < ROUNDS; round += 1) {
      fs.writeFileSync('/proc/self/clear_refs', '5');
      const before = residentBytes('VmRSS');
      const start = process.hrtime.bigint();
      must(`import delimited using "${csv}", clear`);
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      engine.seconds.push(seconds);
      engine.extra.push(residentBytes('VmHWM') - before);
      must('clear');
      for (const [name, reader] of [['pandas', pandas], ['fread', fread]]) {
        if (!reader) continue;
        const theirs = await reader.ask();
        others[name].seconds.push(theirs.seconds);
        if (theirs.extra !== undefined) others[name].extra.push(theirs.extra);
        others[name].ratios.push(seconds / theirs.seconds);
      }
    }
    if (pandas) pandas.stop();
    if (fread) fread.stop();
    const shown = (values, digits) => (values.length ? median(values).toFixed(digits) : 'n/a');
    const perFile = (values) => (values.length ? `${(values[0] / bytes).toFixed(2)}x` : 'n/a');
    console.log(`${OBS} observations, ${(bytes / 1e6).toFixed(0)} MB, median of ${ROUNDS} rounds (seconds; extra memory in the first round, as a multiple of the file)`);
    console.log('| reader | seconds | extra memory | engine / reader |');
    console.log('|---|---|---|---|');
    console.log(`| engine import delimited | ${shown(engine.seconds, 3)} | ${perFile(engine.extra)} | 1.00 |`);
    console.log(`| pandas read_csv | ${shown(others.pandas.seconds, 3)} | ${perFile(others.pandas.extra)} | ${shown(others.pandas.ratios, 2)} |`);
    console.log(`| data.table fread, one thread | ${shown(others.fread.seconds, 3)} | n/a | ${shown(others.fread.ratios, 2)} |`);
  } finally {
    tarnwell.shutdown();
    fs.rmSync(folder, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
