'use strict';

// The reference engine's estimation and tests against R (Debian's
// r-base-core), which no one here wrote. The test makes its data from a
// fixed seed, writes it once as CSV for both, and R computes every figure in
// one batch: lm, glm with a tight tolerance, t.test, chisq.test, oneway.test,
// and the robust variances by their textbook formulas. Estimates, standard
// errors and test statistics must agree to the digits asked of each method;
// p-values to 1e-10 absolute. NoInt1 and NoInt2 of the NIST regression data
// are checked against their exact answers, computed here in rationals.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { referenceEnginePath } = require('./helpers');

const tarnwell = require('../..');

const SCRATCH = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnwell-estimation-'));
const CSV = path.join(SCRATCH, 'data.csv');

// ------------------------------------------------------------ the data

// A small linear congruential generator: the same data on every run.
function generator(seed) {
  let state = BigInt(seed);
  const uniform = () => {
    state = (state * 6364136223846793005n + 1442695040888963407n) & 0xffffffffffffffffn;
    return Number(state >> 11n) / 2 ** 53;
  };
  const normal = () => Math.sqrt(-2 * Math.log(1 - uniform())) * Math.cos(2 * Math.PI * uniform());
  return { uniform, normal };
}

function makeData() {
  const random = generator(20261213);
  const rows = [];
  for (let i = 0; i < 240; i += 1) {
    const x1 = random.normal();
    const x2 = 3 * random.uniform();
    const g = 1 + Math.floor(4 * random.uniform());
    const h = 1 + Math.floor(3 * random.uniform());
    const cl = 1 + Math.floor(17 * random.uniform());
    const w = 0.5 + 2 * random.uniform();
    const f = 1 + Math.floor(4 * random.uniform());
    // Variance grows with x2, so the robust errors differ from the plain ones.
    const y = 1 + 0.5 * x1 - 2 * x2 + 0.7 * g + (0.5 + x2) * random.normal();
    const index = -0.3 + 0.8 * x1 - 0.4 * x2;
    const bin = random.uniform() < 1 / (1 + Math.exp(-index)) ? 1 : 0;
    const a = 10 + random.normal();
    const b = a + 0.3 + 0.5 * random.normal();
    rows.push({ x1, x2, g, h, cl, w, f, y, bin, a, b });
  }
  return rows;
}

// ------------------------------------------------------------ R's side

const R_SCRIPT = String.raw`
d <- read.csv(commandArgs(TRUE)[1])
out <- function(name, values) for (i in seq_along(values)) cat(sprintf("%s.%d %.17g\n", name, i, values[[i]]))
tight <- glm.control(epsilon = 1e-15, maxit = 100)

m <- lm(y ~ x1 + x2 + factor(g), data = d)
out("ols.b", coef(m)); out("ols.se", sqrt(diag(vcov(m))))
out("ols.fit", fitted(m)[1:5]); out("ols.stdp", predict(m, se.fit = TRUE)$se.fit[1:5])
out("ols.resid", residuals(m)[1:5])
out("ols.F", summary(m)$fstatistic[1]); out("ols.r2", summary(m)$r.squared)

X <- model.matrix(m); e <- residuals(m); n <- nrow(X); k <- ncol(X)
bread <- solve(crossprod(X))
hc1 <- bread %*% crossprod(X * e) %*% bread * n / (n - k)
out("hc1.se", sqrt(diag(hc1)))
scores <- rowsum(X * e, d$cl); G <- nrow(scores)
vcl <- bread %*% crossprod(scores) %*% bread * G / (G - 1) * (n - 1) / (n - k)
out("cl.se", sqrt(diag(vcl)))
# The joint test of the region effects with the cluster variance: F on (3, G - 1).
R <- cbind(matrix(0, 3, 3), diag(3)); rb <- R %*% coef(m)
W <- as.numeric(t(rb) %*% solve(R %*% vcl %*% t(R)) %*% rb)
out("cl.F", W / 3); out("cl.p", pf(W / 3, 3, G - 1, lower.tail = FALSE))
# lincom x1 + x2 with the plain variance.
L <- c(0, 1, 1, 0, 0, 0); est <- sum(L * coef(m)); se <- sqrt(as.numeric(t(L) %*% vcov(m) %*% L))
out("lincom", c(est, se, 2 * pt(-abs(est / se), df.residual(m))))

aw <- lm(y ~ x1 + x2, data = d, weights = w / mean(w))
out("aw.b", coef(aw)); out("aw.se", sqrt(diag(vcov(aw))))
# pweights: the weighted fit with the HC1 sandwich; iweights: the residual
# variance over sum(w) - k.
Xw <- model.matrix(aw); ew <- residuals(aw); wn <- d$w / mean(d$w); kw <- ncol(Xw)
breadw <- solve(crossprod(Xw * sqrt(wn)))
out("pw.se", sqrt(diag(breadw %*% crossprod(Xw * (wn * ew)) %*% breadw * n / (n - kw))))
iwfit <- lm(y ~ x1 + x2, data = d, weights = w); ei <- residuals(iwfit)
s2 <- sum(d$w * ei^2) / (sum(d$w) - kw)
out("iw.se", sqrt(diag(s2 * solve(crossprod(Xw * sqrt(d$w))))))
ex <- d[rep(seq_len(nrow(d)), d$f), ]
fw <- lm(y ~ x1 + x2, data = ex)
out("fw.b", coef(fw)); out("fw.se", sqrt(diag(vcov(fw))))
nc <- lm(y ~ x1 + x2 - 1, data = d)
out("nc.b", coef(nc)); out("nc.se", sqrt(diag(vcov(nc))))

lg <- glm(bin ~ x1 + x2, family = binomial(link = "logit"), data = d, control = tight)
out("logit.b", coef(lg)); out("logit.se", sqrt(diag(vcov(lg)))); out("logit.ll", logLik(lg))
out("logit.pr", fitted(lg)[1:5])
pr <- glm(bin ~ x1 + x2, family = binomial(link = "probit"), data = d, control = tight)
Xp <- model.matrix(pr); eta <- drop(Xp %*% coef(pr)); q <- 2 * d$bin - 1
lambda <- q * exp(dnorm(q * eta, log = TRUE) - pnorm(q * eta, log.p = TRUE))
observed <- solve(crossprod(Xp * sqrt(lambda * (lambda + eta))))
out("probit.b", coef(pr)); out("probit.se", sqrt(diag(observed))); out("probit.ll", logLik(pr))

one <- t.test(d$x1, mu = 0.1); out("t1", c(one$statistic, one$parameter, one$p.value))
welch <- t.test(y ~ bin, data = d); out("welch", c(welch$statistic, welch$parameter, welch$p.value))
pooled <- t.test(y ~ bin, data = d, var.equal = TRUE); out("pooled", c(pooled$statistic, pooled$parameter, pooled$p.value))
paired <- t.test(d$a, d$b, paired = TRUE); out("paired", c(paired$statistic, paired$parameter, paired$p.value))
chi <- chisq.test(table(d$g, d$h), correct = FALSE); out("chi2", c(chi$statistic, chi$parameter, chi$p.value))
ow <- oneway.test(y ~ factor(g), data = d, var.equal = TRUE); out("oneway", c(ow$statistic, ow$p.value))
av <- anova(lm(y ~ factor(g), data = d)); out("anova.ss", av[["Sum Sq"]])
`;

function runR() {
  const script = path.join(SCRATCH, 'reference.R');
  fs.writeFileSync(script, R_SCRIPT);
  const result = spawnSync('Rscript', ['--vanilla', script, CSV], { encoding: 'utf8', timeout: 120000 });
  assert.strictEqual(result.status, 0, result.stderr);
  const values = {};
  for (const line of result.stdout.trim().split('\n')) {
    const [key, value] = line.split(' ');
    const dot = key.lastIndexOf('.');
    const name = key.slice(0, dot);
    (values[name] = values[name] || [])[Number(key.slice(dot + 1)) - 1] = Number(value);
  }
  return values;
}

// ------------------------------------------------------------ comparisons

// |actual - expected| <= 10^-digits |expected|.
function agrees(actual, expected, digits, what) {
  const error = Math.abs(actual - expected);
  assert.ok(Number.isFinite(actual) && error <= 10 ** -digits * Math.abs(expected),
    `${what}: ${actual} against ${expected} (${(-Math.log10(error / Math.abs(expected))).toFixed(1)} digits)`);
}

function agreesAll(actual, expected, digits, what) {
  assert.strictEqual(actual.length, expected.length, `${what}: ${actual.length} values, ${expected.length} expected`);
  actual.forEach((value, i) => agrees(value, expected[i], digits, `${what}[${i}]`));
}

function probability(actual, expected, what) {
  assert.ok(Math.abs(actual - expected) <= 1e-10, `${what}: ${actual} against ${expected}`);
}

function run(code) {
  const result = tarnwell.executeSync(code);
  assert.strictEqual(result.returnCode, 0, `${code}\n${result.output}`);
  return result.output;
}

// e(b) and the square roots of e(V)'s diagonal, in R's order: the
// constant first, then the columns as the engine lists them, omitting the
// base levels (which R leaves out).
async function coefficients() {
  const { matrices } = await tarnwell.getResults('e');
  const { b, V } = matrices;
  const order = b.columns.map((_, j) => j).filter((j) => !/^\d+b\./.test(b.columns[j]));
  const constant = order.pop();
  order.unshift(constant);
  return {
    b: order.map((j) => b.values[0][j]),
    se: order.map((j) => Math.sqrt(V.values[j][j])),
    names: order.map((j) => b.columns[j]),
  };
}

async function column(name, count) {
  const [{ values }] = await tarnwell.getData({ vars: name, first: 1, last: count });
  return values;
}

// ------------------------------------------------------------ the suite

let r = null;
let skipReason = '';

describe('estimation and tests against R', () => {
  before(() => {
    const probe = spawnSync('Rscript', ['--version'], { encoding: 'utf8' });
    if (probe.error || probe.status !== 0) {
      skipReason = 'Rscript (Debian\'s r-base-core) is not installed';
      return;
    }
    const rows = makeData();
    const names = Object.keys(rows[0]);
    fs.writeFileSync(CSV, `${names.join(',')}\n${rows.map((row) => names.map((n) => String(row[n])).join(',')).join('\n')}\n`);
    r = runR();
    tarnwell.initSession(referenceEnginePath, false);
  });
  after(() => {
    if (tarnwell.isInitialized()) tarnwell.shutdown();
    fs.rmSync(SCRATCH, { recursive: true, force: true });
  });

  const check = (name, body) => test(name, (t) => (r === null ? t.skip(skipReason) : body()));
  const load = () => run(`import delimited using "${CSV}", clear`);

  check('regress with factor variables: b, se, F, R2, predict xb/stdp/residuals, lincom', async () => {
    load();
    run('regress y x1 x2 i.g');
    const fit = await coefficients();
    assert.deepStrictEqual(fit.names, ['_cons', 'x1', 'x2', '2.g', '3.g', '4.g']);
    agreesAll(fit.b, r['ols.b'], 10, 'b');
    agreesAll(fit.se, r['ols.se'], 10, 'se');
    const { scalars } = await tarnwell.getResults('e');
    agrees(scalars.F, r['ols.F'][0], 10, 'F');
    agrees(scalars.r2, r['ols.r2'][0], 10, 'R2');
    run('predict double xb\npredict double sp, stdp\npredict double res, residuals');
    agreesAll(await column('xb', 5), r['ols.fit'], 10, 'xb');
    agreesAll(await column('sp', 5), r['ols.stdp'], 10, 'stdp');
    agreesAll(await column('res', 5), r['ols.resid'], 9, 'residuals');
    run('lincom x1 + x2');
    const lincom = (await tarnwell.getResults('r')).scalars;
    agrees(lincom.estimate, r.lincom[0], 10, 'lincom estimate');
    agrees(lincom.se, r.lincom[1], 10, 'lincom se');
    probability(lincom.p, r.lincom[2], 'lincom p');
  });

  check('vce(robust) is HC1 and vce(cluster) the textbook sandwich, with its Wald test', async () => {
    load();
    run('regress y x1 x2 i.g, vce(robust)');
    agreesAll((await coefficients()).se, r['hc1.se'], 10, 'HC1 se');
    run('regress y x1 x2 i.g, vce(cluster cl)');
    agreesAll((await coefficients()).se, r['cl.se'], 10, 'cluster se');
    const { scalars, macros } = await tarnwell.getResults('e');
    assert.deepStrictEqual([macros.vce, macros.clustvar, scalars.N_clust, scalars.df_r], ['cluster', 'cl', 17, 16]);
    run('test 2.g 3.g 4.g');
    const wald = (await tarnwell.getResults('r')).scalars;
    agrees(wald.F, r['cl.F'][0], 10, 'cluster Wald F');
    probability(wald.p, r['cl.p'][0], 'cluster Wald p');
    assert.deepStrictEqual([wald.df, wald.df_r], [3, 16]);
  });

  check('weights: aw as normalized weights, pw with the robust sandwich, iw, fw as repeated rows; noconstant', async () => {
    load();
    run('regress y x1 x2 [aw=w]');
    let fit = await coefficients();
    agreesAll(fit.b, r['aw.b'], 10, 'aw b');
    agreesAll(fit.se, r['aw.se'], 10, 'aw se');
    const { macros } = await tarnwell.getResults('e');
    assert.deepStrictEqual([macros.wtype, macros.wexp], ['aweight', '= w']);
    run('regress y x1 x2 [pw=w]');
    fit = await coefficients();
    agreesAll(fit.b, r['aw.b'], 10, 'pw b');
    agreesAll(fit.se, r['pw.se'], 10, 'pw se (robust)');
    run('regress y x1 x2 [iw=w]');
    fit = await coefficients();
    agreesAll(fit.b, r['aw.b'], 10, 'iw b');
    agreesAll(fit.se, r['iw.se'], 10, 'iw se');
    run('regress y x1 x2 [fw=f]');
    fit = await coefficients();
    agreesAll(fit.b, r['fw.b'], 10, 'fw b');
    agreesAll(fit.se, r['fw.se'], 10, 'fw se');
    run('regress y x1 x2, noconstant');
    const { matrices } = await tarnwell.getResults('e');
    assert.deepStrictEqual(matrices.b.columns, ['x1', 'x2']);
    agreesAll(matrices.b.values[0], r['nc.b'], 10, 'noconstant b');
    agreesAll(matrices.V.values.map((row, i) => Math.sqrt(row[i])), r['nc.se'], 10, 'noconstant se');
  });

  check('logit and probit: b, se from the observed information, ll, predict pr', async () => {
    load();
    run('logit bin x1 x2');
    let fit = await coefficients();
    agreesAll(fit.b, r['logit.b'], 8, 'logit b');
    agreesAll(fit.se, r['logit.se'], 8, 'logit se');
    const { scalars } = await tarnwell.getResults('e');
    agrees(scalars.ll, r['logit.ll'][0], 10, 'logit ll');
    assert.strictEqual(scalars.converged, 1);
    run('predict double p');
    agreesAll(await column('p', 5), r['logit.pr'], 8, 'logit pr');
    run('probit bin x1 x2');
    fit = await coefficients();
    agreesAll(fit.b, r['probit.b'], 8, 'probit b');
    agreesAll(fit.se, r['probit.se'], 8, 'probit se');
    agrees((await tarnwell.getResults('e')).scalars.ll, r['probit.ll'][0], 10, 'probit ll');
  });

  check('ttest one-sample, Welch, pooled and paired; chi2 of a table; one-way ANOVA', async () => {
    load();
    const cases = [
      ['ttest x1 == 0.1', r.t1],
      ['ttest y, by(bin) unequal', r.welch],
      ['ttest y, by(bin)', r.pooled],
      ['ttest a == b', r.paired],
    ];
    for (const [command, [t, df, p]] of cases) {
      run(command);
      const { scalars } = await tarnwell.getResults('r');
      agrees(scalars.t, t, 10, `${command}: t`);
      agrees(scalars.df_t, df, 10, `${command}: df`);
      probability(scalars.p, p, `${command}: p`);
    }
    run('tabulate g h, chi2');
    const chi = (await tarnwell.getResults('r')).scalars;
    agrees(chi.chi2, r.chi2[0], 10, 'chi2');
    probability(chi.p, r.chi2[2], 'chi2 p');
    run('oneway y g');
    const anova = (await tarnwell.getResults('r')).scalars;
    agrees(anova.F, r.oneway[0], 10, 'oneway F');
    probability(anova.p, r.oneway[1], 'oneway p');
    agreesAll([anova.mss, anova.rss], r['anova.ss'], 10, 'sums of squares');
  });

  // NIST StRD NoInt1 (x = 60..70, y = x + 70) and NoInt2 (x = 4, 5, 6;
  // y = 3, 4, 4). Their certified values are these exact answers rounded:
  // b = sum(xy) / sum(x^2), s^2 = (sum(y^2) - b sum(xy)) / (n - 1),
  // se = s / sqrt(sum(x^2)), computed here in integers.
  check('NIST NoInt1 and NoInt2 with noconstant: 12 digits against the exact answers', async () => {
    const datasets = [
      { name: 'NoInt1', x: Array.from({ length: 11 }, (_, i) => 60 + i), y: Array.from({ length: 11 }, (_, i) => 130 + i),
        certified: 2.07438016528926 },
      { name: 'NoInt2', x: [4, 5, 6], y: [3, 4, 4], certified: 0.727272727272727 },
    ];
    for (const { name, x, y, certified } of datasets) {
      const sxx = x.reduce((s, v) => s + BigInt(v * v), 0n);
      const sxy = x.reduce((s, v, i) => s + BigInt(v * y[i]), 0n);
      const syy = y.reduce((s, v) => s + BigInt(v * v), 0n);
      // rss = syy - sxy^2 / sxx, as the fraction (syy sxx - sxy^2) / sxx.
      const rssNumerator = syy * sxx - sxy * sxy;
      const scale = 10n ** 30n;
      const b = Number((sxy * scale) / sxx) / 1e30;
      const variance = Number((rssNumerator * scale) / (sxx * sxx * BigInt(x.length - 1))) / 1e30;
      agrees(b, certified, 14, `${name}: the exact b against the certified one`);
      tarnwell.executeSync('clear');
      run(`set obs ${x.length}\ngenerate double x = .\ngenerate double y = .`);
      run(x.map((v, i) => `replace x = ${v} in ${i + 1}\nreplace y = ${y[i]} in ${i + 1}`).join('\n'));
      run('regress y x, noconstant');
      const { matrices } = await tarnwell.getResults('e');
      agrees(matrices.b.values[0][0], b, 12, `${name}: b`);
      agrees(Math.sqrt(matrices.V.values[0][0]), Math.sqrt(variance), 12, `${name}: se`);
    }
  });
});
