#!/usr/bin/env node
'use strict';

// Graph figures, measured side by side in each round through the module and
// the reference engine:
//   - `histogram x` of 1,000,000 observations, drawn and exported to SVG,
//     against `summarize x` (one pass over the same column);
//   - `scatter y x` of 100,000 points, drawn and exported, against
//     `summarize y x`;
//   - getGraph({ format: 'png' }) of that scatter: time and size.
// Prints one Markdown table of median (min to max) over the rounds and the
// ratio of the medians. No figure is asserted.
//
//   node bench/graphs.js            TARNWELL_BENCH_ROUNDS rounds (default 5)
const fs = require('fs');
const os = require('os');
const path = require('path');
const tarnwell = require('..');
const { loadResvg } = require('../lib/graph');

const ROUNDS = Number(process.env.TARNWELL_BENCH_ROUNDS || 5);

function timed(code) {
  const start = process.hrtime.bigint();
  const result = tarnwell.executeSync(code);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  if (result.returnCode !== 0) throw new Error(`${code}: r(${result.returnCode})\n${result.output}`);
  return ms;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const show = (values) => `${median(values).toFixed(1)} (${Math.min(...values).toFixed(1)} to ${Math.max(...values).toFixed(1)})`;

async function main() {
  tarnwell.initSession(tarnwell.referenceEnginePath, false);
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-graph-bench-'));
  const file = path.join(folder, 'g.svg');
  const rows = { histogram: [], histPass: [], scatter: [], scatterPass: [], png: [] };
  const sizes = {};
  try {
    timed('set obs 1000000\ngenerate double x = rnormal()\ngenerate double y = x + rnormal()\n' +
      'generate double y1 = y if _n <= 100000\ngenerate double x1 = x if _n <= 100000');
    for (let round = 0; round < ROUNDS; round += 1) {
      rows.histPass.push(timed('summarize x'));
      rows.histogram.push(timed(`histogram x\ngraph export "${file}", replace`));
      sizes.histogram = fs.statSync(file).size;
      rows.scatterPass.push(timed('summarize y1 x1'));
      rows.scatter.push(timed(`scatter y1 x1, name(points, replace)\ngraph export "${file}", replace name(points)`));
      sizes.scatter = fs.statSync(file).size;
      if (loadResvg() !== null) {
        const start = process.hrtime.bigint();
        const png = await tarnwell.getGraph('points', { format: 'png' });
        rows.png.push(Number(process.hrtime.bigint() - start) / 1e6);
        sizes.png = png.length;
      }
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
    tarnwell.shutdown();
  }
  console.log(`| graph (${ROUNDS} rounds, ms) | time | reference | ratio | output |`);
  console.log('|---|---|---|---|---|');
  console.log(`| histogram of 1,000,000 obs, drawn and exported | ${show(rows.histogram)} | summarize: ${show(rows.histPass)} | ` +
    `${(median(rows.histogram) / median(rows.histPass)).toFixed(2)}x | SVG ${sizes.histogram} bytes |`);
  console.log(`| scatter of 100,000 points, drawn and exported | ${show(rows.scatter)} | summarize: ${show(rows.scatterPass)} | ` +
    `${(median(rows.scatter) / median(rows.scatterPass)).toFixed(2)}x | SVG ${sizes.scatter} bytes |`);
  if (rows.png.length > 0) {
    console.log(`| getGraph png of the 100,000-point scatter | ${show(rows.png)} | | | PNG ${sizes.png} bytes |`);
  } else {
    console.log('| getGraph png | (no @resvg/resvg-js) | | | |');
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
