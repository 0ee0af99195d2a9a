// Probability functions of the expression language: the normal, t, chi2
// and F distributions. Each returns NaN (the missing value) outside its
// domain, so that an expression gets "." rather than an arbitrary number.
#pragma once

namespace tarnwell::reference {

// P(Z <= z) and its inverse.
double NormalCdf(double z);
double InverseNormal(double p);
// P(T > t) with `df` degrees of freedom (df need not be whole), and the t
// with P(T > t) = p.
double TUpperTail(double df, double t);
double InverseTUpperTail(double df, double p);
// P(X > x) for chi2 with `df` degrees of freedom.
double Chi2UpperTail(double df, double x);
// Regularized upper incomplete gamma Q(a, x).
double UpperIncompleteGamma(double a, double x);

}  // namespace tarnwell::reference
