#' Quorvantis: bit-reproducible sandwich matrices for logistic-mean models
#'
#' The package's native kernels compute the two matrices of a sandwich
#' variance estimate, `J` (the bread) and `V` (the meat), for a model whose
#' mean is the logistic function of a linear predictor, either row by row
#' (HC0) or by cluster. The order of every floating-point operation is fixed,
#' so the results are identical to the last bit on every machine.
#'
#' @section Instruction sets:
#' The kernels are compiled for several instruction sets: AVX-512, AVX2 with
#' FMA, and SSE2 as the fallback on x86-64; Advanced SIMD (NEON) on ARM64,
#' with a one-lane fallback there and on every other CPU. When the package is
#' loaded it uses the best one the CPU has, or the one named by the
#' environment variable \code{QUORVANTIS_SIMD} (\code{"avx512"},
#' \code{"avx2"}, \code{"neon"} or \code{"fallback"}); a name that is unknown,
#' or a path that the CPU or the build lacks, stops the loading with an error
#' that lists the paths available. Every path gives the same bits.
#'
#' @keywords internal
#' @useDynLib Quorvantis, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom stats confint cooks.distance deviance df.residual family fitted
#'   formula hatvalues influence logLik model.frame model.matrix nobs predict
#'   residuals sigma terms update vcov weights
"_PACKAGE"
