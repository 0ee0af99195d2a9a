#include "distributions.h"

#include <cmath>
#include <limits>

#include "numerics.h"

namespace tarnwell::reference {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double NormalDensity(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2 * M_PI); }

// The lower tail for p < 0.5: a rational first guess (good to 5e-4), then
// Halley steps against the exact cdf. erfc keeps its relative accuracy far
// into the tail, so the steps converge there too.
double LowerTailQuantile(double p) {
  const double t = std::sqrt(-2 * std::log(p));
  double z = -(t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                       (1 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t));
  for (int step = 0; step < 6; ++step) {
    const double density = NormalDensity(z);
    if (density == 0) break;
    const double error = (NormalCdf(z) - p) / density;
    const double next = z - error / (1 + z * error / 2);
    if (next == z) break;
    z = next;
  }
  return z;
}

// P(a, x) by its series, for x < a + 1.
double LowerGammaSeries(double a, double x) {
  double term = 1 / a, sum = term;
  for (int n = 1; n < 10000; ++n) {
    term *= x / (a + n);
    sum += term;
    if (std::fabs(term) < std::fabs(sum) * 1e-17) break;
  }
  return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// Q(a, x) by its continued fraction (modified Lentz), for x >= a + 1.
double UpperGammaFraction(double a, double x) {
  constexpr double kTiny = 1e-300;
  double b = x + 1 - a, c = 1 / kTiny, d = 1 / b, h = d;
  for (int i = 1; i < 10000; ++i) {
    const double an = -i * (i - a);
    b += 2;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1) < 1e-17) break;
  }
  return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

}  // namespace

double NormalCdf(double z) {
  if (std::isnan(z)) return kNaN;
  return 0.5 * std::erfc(-z / std::sqrt(2.0));
}

double InverseNormal(double p) {
  if (!(p > 0) || !(p < 1)) return kNaN;
  if (p == 0.5) return 0;
  return p < 0.5 ? LowerTailQuantile(p) : -LowerTailQuantile(1 - p);
}

double TUpperTail(double df, double t) {
  if (std::isnan(t) || !(df > 0)) return kNaN;
  const double half = 0.5 * TwoSidedTProbability(df, t);
  return t >= 0 ? half : 1 - half;
}

double InverseTUpperTail(double df, double p) {
  if (!(df > 0) || !(p > 0) || !(p < 1)) return kNaN;
  if (p == 0.5) return 0;
  return p < 0.5 ? TwoSidedTQuantile(df, 2 * p) : -TwoSidedTQuantile(df, 2 * (1 - p));
}

double UpperIncompleteGamma(double a, double x) {
  if (std::isnan(x) || !(a > 0)) return kNaN;
  if (x <= 0) return 1;
  if (x < a + 1) return 1 - LowerGammaSeries(a, x);
  return UpperGammaFraction(a, x);
}

double Chi2UpperTail(double df, double x) {
  if (std::isnan(x) || !(df > 0)) return kNaN;
  return UpperIncompleteGamma(df / 2, x / 2);
}

}  // namespace tarnwell::reference
