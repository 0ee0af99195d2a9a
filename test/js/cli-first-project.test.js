'use strict';

// examples/first-project.do through the command line against the reference
// engine: the whole project runs to the end, and each step prints its table.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { ROOT, startWatched } = require('./helpers');

const CLI = path.join(ROOT, 'bin', 'tarnwell.js');
const PROJECT = path.join(ROOT, 'examples', 'first-project.do');

test('the first project runs end to end on the bundled data', { timeout: 120000 }, async () => {
  const run = startWatched(process.execPath, [CLI, '--echo', PROJECT], { cwd: ROOT, stdio: ['ignore', 'pipe', 'pipe'] });
  const { code } = await run.exited;
  assert.strictEqual(code, 0, `${run.stdout}\n${run.stderr}`);
  const steps = [
    'Linear regression',
    '             |               Robust',
    '      region |',
    ' ( 1)  2.region = 0',
    'Prob > F =',
    ' ( 1)  size - 10*head_age = 0',
    'Two-sample t test with equal variances',
    'diff = mean(Small) - mean(Large)',
    "Satterthwaite's degrees of freedom",
    'Iteration 0:  Log likelihood =',
    'Logistic regression',
    'Odds ratio',
    'Probit regression',
    '| row percentage |',
    'Pearson chi2(3) =',
    'Analysis of variance',
    'R-squared of the income model: ',
  ];
  let from = 0;
  for (const step of steps) {
    const at = run.stdout.indexOf(step, from);
    assert.ok(at >= 0, `"${step}" missing (or out of order) in:\n${run.stdout}`);
    from = at;
  }
  assert.doesNotMatch(run.stdout, /^r\(\d+\);$/m);
});
