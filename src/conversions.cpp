// Conversions of R arguments, as Rcpp's own conversion makes them, and the
// resolution of the prior weights.
#include "kernels.h"
#include "core.h"

// Turns optional R weights into a double vector, checking length before values, so that a vector
// returned for non-null input has n finite, nonnegative elements.
SEXP coerce_like_rcpp(SEXP x, int rtype) {
    switch (TYPEOF(x)) {
        case LGLSXP: case INTSXP: case REALSXP: case CPLXSXP: case RAWSXP:
            if (TYPEOF(x) == rtype) return x;
            // Rf_coerceVector may leave by longjmp on an R error; unwindProtect makes that a C++
            // exception, so destructors still run.
            return Rcpp::unwindProtect([x, rtype]() -> SEXP { return Rf_coerceVector(x, rtype); });
        default:
            return x;
    }
}

Rcpp::NumericVector resolve_prior_weights(Rcpp::Nullable<Rcpp::NumericVector> prior_weights,
                                          int n) {
    if (prior_weights.isNull()) return Rcpp::NumericVector(0);
    // Weights already of type double are wrapped, not copied: writing to w would change the
    // caller's R object.
    Rcpp::NumericVector w(coerce_like_rcpp(prior_weights.get(), REALSXP));  // Rcpp's errors
    const R_xlen_t len = w.size();
    if (len != n) {
        Rcpp::stop("sandwich kernel: prior_weights must have length nrow(X) (%d); got %d.", n,
                   static_cast<int>(len));
    }
    if (!qv::weights_valid(w.begin(), len))
        Rcpp::stop("sandwich kernel: prior_weights must be finite and nonnegative.");
    return w;
}
