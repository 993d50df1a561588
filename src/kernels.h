// The R-facing layer: the two kernels as the entry points (init.cpp) call
// them, and the conversions they share (conversions.cpp).
#ifndef QUORVANTIS_KERNELS_H
#define QUORVANTIS_KERNELS_H

// Conditions raised in R carry cppstack = NULL: never record a C++ backtrace
// when an Rcpp::exception is constructed. Must precede the first Rcpp include
// in every unit so that all units see the same inline definitions.
#ifndef RCPP_DEMANGLER_ENABLED
#define RCPP_DEMANGLER_ENABLED 0
#endif

#include <Rcpp.h>

// R's coercion of `x` to `rtype` (REALSXP or INTSXP) for exactly the types
// Rcpp's conversion coerces (logical, integer, double, complex, raw); other
// types come back unchanged for that conversion to refuse. An R error raised
// inside the coercion (a coercion warning turned into an error, a warning
// handler that jumps) unwinds the C++ frames before it reaches R.
SEXP coerce_like_rcpp(SEXP x, int rtype);

Rcpp::NumericVector resolve_prior_weights(Rcpp::Nullable<Rcpp::NumericVector> prior_weights,
                                          int n);

Rcpp::List sandwich_hc0_logit_accumulate(Rcpp::NumericMatrix X,
                                         Rcpp::NumericVector fitted_values,
                                         Rcpp::NumericVector outcome,
                                         Rcpp::Nullable<Rcpp::NumericVector> prior_weights);

Rcpp::List sandwich_cluster_logit_accumulate(Rcpp::NumericMatrix X,
                                             Rcpp::IntegerVector cluster_index,
                                             int n_clusters,
                                             Rcpp::NumericVector fitted_values,
                                             Rcpp::NumericVector outcome,
                                             Rcpp::Nullable<Rcpp::NumericVector> prior_weights);

#endif
