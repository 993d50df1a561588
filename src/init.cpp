// Registration of the two .Call routines and their entry points.
//
// Each entry point converts its arguments from the last to the first, so that
// when several arguments are unacceptable the error of the highest position
// is the one reported. Locals are destroyed in reverse order of construction
// (converted arguments, then the RNG scope, then the result holder), so by the
// time an error is raised in R the call holds nothing.
#include "kernels.h"
#include "core.h"

#include <R_ext/Rdynload.h>
#include <cstdio>
#include <cstdlib>

namespace {

// The call of the R function that made the current .Call, or NULL when the
// .Call came from the top level. base's `sys.calls` is evaluated through
// base's `evalq(, .GlobalEnv)` (the function objects themselves, so no
// user-defined function of those names is called); evalq's own frames carry
// (a copy of) `expr` as their call, so the frame just before the first of
// them is the caller. Should the evaluation itself fail, the call is NULL.
SEXP calling_r_function() {
    try {
        Rcpp::Shield<SEXP> sys_calls(Rf_lang1(Rf_findFun(Rf_install("sys.calls"), R_BaseNamespace)));
        Rcpp::Shield<SEXP> expr(
            Rf_lang3(Rf_findFun(Rf_install("evalq"), R_BaseNamespace), sys_calls, R_GlobalEnv));
        Rcpp::Shield<SEXP> calls(Rcpp::Rcpp_fast_eval(expr, R_BaseEnv));
        SEXP caller = R_NilValue;
        for (SEXP node = calls; node != R_NilValue; node = CDR(node)) {
            if (R_compute_identical(CAR(node), expr, 0)) break;
            caller = CAR(node);
        }
        return caller;
    } catch (...) {
        return R_NilValue;
    }
}

// The R condition for a C++ exception: message, the calling R function's
// call, cppstack = NULL, and the classes (C++ type, "C++Error", "error",
// "condition").
SEXP condition_from(const std::exception& ex) {
    Rcpp::Shelter<SEXP> shelter;
    SEXP call = shelter(calling_r_function());
    SEXP classes = shelter(get_exception_classes(demangle(typeid(ex).name())));
    return make_condition(ex.what(), call, R_NilValue, classes);
}

// Runs `body` and turns every exception that leaves it into an R error.
// `body`'s locals are released during unwinding, before R's `stop` (looked up
// once per routine: each routine instantiates its own copy) is evaluated in
// the base environment.
template <typename Body>
SEXP guarded(Body body) {
    static SEXP stop_sym = Rf_install("stop");
    int outcome = 0;  // 1 interrupt, 2 error condition, 3 resume an R longjump
    SEXP condition = R_NilValue;
    int nprot = 0;
    try {
        return body();
    } catch (Rcpp::internal::InterruptedException&) {
        outcome = 1;
    } catch (Rcpp::LongjumpException& ex) {
        outcome = 3;
        condition = ex.token;
    } catch (std::exception& ex) {  // Rcpp::exception, not_compatible, not_a_matrix, std::*
        outcome = 2;
        condition = PROTECT(condition_from(ex));
        ++nprot;
    } catch (...) {
        outcome = 2;
        condition = PROTECT(string_to_try_error("c++ exception (unknown reason)"));
        ++nprot;
    }
    if (outcome == 1) Rf_onintr();
    if (outcome == 2) {
        SEXP expr = PROTECT(Rf_lang2(stop_sym, condition));
        ++nprot;
        Rf_eval(expr, R_BaseEnv);  // does not return
    }
    if (outcome == 3) Rcpp::internal::resumeJump(condition);
    UNPROTECT(nprot);
    return R_NilValue;
}

}  // namespace

extern "C" SEXP _Quorvantis_sandwich_hc0_logit_accumulate(SEXP XSEXP, SEXP fitted_valuesSEXP,
                                                          SEXP outcomeSEXP,
                                                          SEXP prior_weightsSEXP) {
    return guarded([&]() -> SEXP {
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::Nullable<Rcpp::NumericVector> prior_weights(prior_weightsSEXP);
    Rcpp::NumericVector outcome(coerce_like_rcpp(outcomeSEXP, REALSXP));
    Rcpp::NumericVector fitted_values(coerce_like_rcpp(fitted_valuesSEXP, REALSXP));
    Rcpp::NumericMatrix X(coerce_like_rcpp(XSEXP, REALSXP));
    rcpp_result_gen = sandwich_hc0_logit_accumulate(X, fitted_values, outcome, prior_weights);
    return rcpp_result_gen;
    });
}

extern "C" SEXP _Quorvantis_sandwich_cluster_logit_accumulate(SEXP XSEXP, SEXP cluster_indexSEXP,
                                                              SEXP n_clustersSEXP,
                                                              SEXP fitted_valuesSEXP,
                                                              SEXP outcomeSEXP,
                                                              SEXP prior_weightsSEXP) {
    return guarded([&]() -> SEXP {
    Rcpp::RObject rcpp_result_gen;
    Rcpp::RNGScope rcpp_rngScope_gen;
    Rcpp::Nullable<Rcpp::NumericVector> prior_weights(prior_weightsSEXP);
    Rcpp::NumericVector outcome(coerce_like_rcpp(outcomeSEXP, REALSXP));
    Rcpp::NumericVector fitted_values(coerce_like_rcpp(fitted_valuesSEXP, REALSXP));
    const int n_clusters =
        Rcpp::as<int>(Rf_length(n_clustersSEXP) == 1 ? coerce_like_rcpp(n_clustersSEXP, INTSXP)
                                                      : n_clustersSEXP);
    Rcpp::IntegerVector cluster_index(coerce_like_rcpp(cluster_indexSEXP, INTSXP));
    Rcpp::NumericMatrix X(coerce_like_rcpp(XSEXP, REALSXP));
    rcpp_result_gen = sandwich_cluster_logit_accumulate(X, cluster_index, n_clusters,
                                                        fitted_values, outcome, prior_weights);
    return rcpp_result_gen;
    });
}

static const R_CallMethodDef call_entries[] = {
    {"_Quorvantis_sandwich_cluster_logit_accumulate",
     (DL_FUNC) &_Quorvantis_sandwich_cluster_logit_accumulate, 6},
    {"_Quorvantis_sandwich_hc0_logit_accumulate",
     (DL_FUNC) &_Quorvantis_sandwich_hc0_logit_accumulate, 4},
    {NULL, NULL, 0}};

// The instruction set the kernels use: the one QUORVANTIS_SIMD names, or the
// best this CPU has. A path that is unknown, or that the CPU or the build
// lacks, stops the loading of the library with an R error (raised after every
// C++ object here is gone).
static void select_simd_path() {
    char message[512] = "";
    {
        std::string error;
        if (!qv::select_path(std::getenv("QUORVANTIS_SIMD"), error))
            std::snprintf(message, sizeof message, "%s", error.c_str());
    }
    if (message[0]) Rf_error("%s", message);
}

extern "C" attribute_visible void R_init_Quorvantis(DllInfo* dll) {
    R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
    R_useDynamicSymbols(dll, FALSE);
    select_simd_path();
}
