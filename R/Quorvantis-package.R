#' Quorvantis: bit-reproducible sandwich matrices for logistic-mean models
#'
#' The package's native kernels compute the two matrices of a sandwich
#' variance estimate, `J` (the bread) and `V` (the meat), for a model whose
#' mean is the logistic function of a linear predictor, either row by row
#' (HC0) or by cluster. The order of every floating-point operation is fixed,
#' so the results are identical to the last bit on every machine.
#'
#' @keywords internal
#' @useDynLib Quorvantis, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
