'use strict';

// The reference engine's percentiles, ranks, quantile groups, pairwise
// correlations, Spearman's rho and dates, checked against R on the same
// data: the engine writes its values to a CSV file, R reads that file and
// computes its own, and the two are compared here. Skipped without Rscript.
const { test, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { referenceEnginePath } = require('./helpers');

const tarnwell = require('../..');

const haveR = spawnSync('Rscript', ['--version'], { encoding: 'utf8' }).status === 0;
const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-r-'));

after(() => {
  tarnwell.shutdown();
  fs.rmSync(folder, { recursive: true, force: true });
});

function startEngine() {
  if (!tarnwell.isInitialized()) assert.strictEqual(tarnwell.initSession(referenceEnginePath), true);
}

function run(code) {
  const result = tarnwell.executeSync(code);
  assert.strictEqual(result.returnCode, 0, `${code}\n${result.output}`);
  return result.output;
}

// Runs an R program that prints "name value value ..." lines; returns
// { name: [numbers or texts] }.
function runR(program) {
  const result = spawnSync('Rscript', ['-e', `invisible(Sys.setlocale("LC_TIME", "C"))\n${program}`], { encoding: 'utf8', maxBuffer: 16 << 20 });
  assert.strictEqual(result.status, 0, result.stderr);
  const out = {};
  for (const line of result.stdout.trim().split('\n')) {
    const [name, ...values] = line.trim().split(/\s+/);
    out[name] = values;
  }
  return out;
}

function readCsv(file) {
  const [header, ...rows] = fs.readFileSync(file, 'utf8').trim().split('\n');
  const names = header.split(',');
  const columns = Object.fromEntries(names.map((name) => [name, []]));
  for (const row of rows) {
    row.split(',').forEach((cell, i) => columns[names[i]].push(cell === '' ? null : Number(cell)));
  }
  return columns;
}

function near(actual, expected, tolerance, what) {
  assert.ok(Math.abs(actual - expected) <= tolerance * Math.max(1, Math.abs(expected)),
    `${what}: engine ${actual}, R ${expected}`);
}

// Values with ties, a few missing, and a second and third variable that
// are missing elsewhere, so that pairwise and casewise counts differ.
const DATA = [
  'clear',
  'set obs 157',
  'generate x = mod(_n * 37, 101) / 4',
  'replace x = . in 5',
  'replace x = . in 90',
  'generate y = x + mod(_n * 13, 29) - 10',
  'replace y = . in 17/19',
  'generate z = mod(_n * _n, 53)',
  'replace z = . if mod(_n, 31) == 0',
].join('\n');

test('percentiles, ranks, quantile groups and correlations agree with R', { skip: !haveR && 'Rscript not installed' }, () => {
  startEngine();
  const csv = path.join(folder, 'statistics.csv');
  const percents = [1, 5, 10, 25, 33, 50, 66, 75, 90, 95, 99];
  run(`${DATA}\n` +
    percents.map((p) => `egen double p${p} = pctile(x), p(${p})`).join('\n') + '\n' +
    'egen double r = rank(x)\nxtile q = x, nquantiles(5)\n' +
    `export delimited x y z r q ${percents.map((p) => `p${p}`).join(' ')} using "${csv}", replace`);
  const engine = readCsv(csv);

  const pwcorr = run('pwcorr x y z, sig obs');
  const spearman = run('spearman y z\ndisplay "rho " %20.0g r(rho) " p " %20.0g r(p) " n " r(N)');

  const r = runR(`
    d <- read.csv("${csv}")
    x <- d$x; y <- d$y; z <- d$z
    cat("quantiles", format(quantile(x, c(${percents.join(',')}) / 100, type = 2, na.rm = TRUE, names = FALSE), digits = 17), "\\n")
    rk <- rank(x, na.last = "keep", ties.method = "average")
    cat("ranks", ifelse(is.na(rk), "NA", format(rk, digits = 17)), "\\n")
    cuts <- quantile(x, (1:4) / 5, type = 2, na.rm = TRUE, names = FALSE)
    cat("xtile", ifelse(is.na(x), "NA", sapply(x, function(v) 1 + sum(v > cuts))), "\\n")
    pair <- function(a, b) {
      ok <- !is.na(a) & !is.na(b)
      t <- cor.test(a[ok], b[ok])
      c(t$estimate, t$p.value, sum(ok))
    }
    cat("xy", format(pair(x, y), digits = 17), "\\n")
    cat("xz", format(pair(x, z), digits = 17), "\\n")
    cat("yz", format(pair(y, z), digits = 17), "\\n")
    ok <- !is.na(y) & !is.na(z)
    s <- suppressWarnings(cor.test(y[ok], z[ok], method = "spearman", exact = FALSE))
    cat("spearman", format(c(s$estimate, s$p.value, sum(ok)), digits = 17), "\\n")
  `);

  // Percentiles: every p of egen pctile() is R's quantile(type = 2).
  percents.forEach((p, i) => near(engine[`p${p}`][0], Number(r.quantiles[i]), 1e-12, `p${p}`));
  // Ranks with ties averaged, and quantile groups from the same cut points.
  engine.r.forEach((rank, i) => {
    if (r.ranks[i] === 'NA') assert.strictEqual(rank, null, `rank ${i}`);
    else near(rank, Number(r.ranks[i]), 1e-12, `rank ${i}`);
  });
  engine.q.forEach((group, i) => {
    assert.strictEqual(group === null ? 'NA' : String(group), r.xtile[i], `xtile ${i}`);
  });

  // pwcorr prints four decimals: each pair over its own complete cases.
  const rows = pwcorr.split('\n');
  const cells = (label) => rows[rows.findIndex((line) => line.trim().startsWith(`${label} |`))].split('|')[1].trim().split(/\s+/);
  const below = (label) => rows[rows.findIndex((line) => line.trim().startsWith(`${label} |`)) + 1].split('|')[1].trim().split(/\s+/);
  const counts = (label) => rows[rows.findIndex((line) => line.trim().startsWith(`${label} |`)) + 2].split('|')[1].trim().split(/\s+/);
  const check = (label, column, pairName) => {
    const [rho, p, n] = r[pairName].map(Number);
    near(Number(cells(label)[column]), rho, 6e-5, `${pairName} rho`);
    near(Number(below(label)[column]), p, 6e-5, `${pairName} p`);
    assert.strictEqual(Number(counts(label)[column]), n, `${pairName} pairs`);
  };
  check('y', 0, 'xy');
  check('z', 0, 'xz');
  check('z', 1, 'yz');

  // Spearman's rho and its t-approximation p-value, to full precision.
  const [, rho, , p, , n] = spearman.trim().split('\n').pop().trim().split(/\s+/);
  const [rRho, rP, rN] = r.spearman.map(Number);
  near(Number(rho), rRho, 1e-12, 'spearman rho');
  near(Number(p), rP, 1e-9, 'spearman p');
  assert.strictEqual(Number(n), rN);
});

test('dates agree with R\'s as.Date and format', { skip: !haveR && 'Rscript not installed' }, () => {
  startEngine();
  const csv = path.join(folder, 'dates.csv');
  // Days from 01jan0100 to 9999, with every leap-year rule crossed.
  run([
    'clear',
    'set obs 400',
    'generate d = -600000 + (_n - 1) * 8831',
    'generate y = year(d)',
    'generate m = month(d)',
    'generate dd = day(d)',
    'generate w = dow(d)',
    'generate j = doy(d)',
    'generate q = quarter(d)',
    'generate back = date(string(d, "%tdCCYY-NN-DD"), "YMD") - d',
    'generate named = date(string(d, "%tdDD_Mon_CCYY"), "DMY") - d',
    `export delimited using "${csv}", replace`,
  ].join('\n'));
  const engine = readCsv(csv);
  const shown = run('display %tdCCYY-NN-DD mdy(2, 29, 2000) " " %td mdy(3, 1, 1900) " " %tdDayname mdy(7, 4, 1776)');
  const r = runR(`
    d <- read.csv("${csv}")$d
    day <- as.Date(d, origin = "1960-01-01")
    lt <- as.POSIXlt(day)
    cat("y", lt$year + 1900, "\\n")
    cat("m", lt$mon + 1, "\\n")
    cat("d", lt$mday, "\\n")
    cat("w", lt$wday, "\\n")
    cat("j", lt$yday + 1, "\\n")
    cat("shown", format(as.Date("2000-02-29"), "%Y-%m-%d"), tolower(format(as.Date("1900-03-01"), "%d%b%Y")),
        weekdays(as.Date("1776-07-04")), "\\n")
  `);
  const check = (name, rName) => engine[name].forEach((value, i) => assert.strictEqual(String(value), r[rName][i], `${name} ${i}: day ${engine.d[i]}`));
  check('y', 'y');
  check('m', 'm');
  check('dd', 'd');
  check('w', 'w');
  check('j', 'j');
  engine.q.forEach((quarter, i) => assert.strictEqual(quarter, Math.floor((Number(r.m[i]) - 1) / 3) + 1));
  // A date written by a format reads back as the same day.
  assert.ok(engine.back.every((gap) => gap === 0));
  assert.ok(engine.named.every((gap) => gap === 0));
  assert.strictEqual(shown.trim().replace(/\s+/g, ' '), r.shown.join(' '));
});
