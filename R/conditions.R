# Conditions raised by the R interface. Every error carries the class
# "quorvantis_error" and one of the more specific classes below, so callers
# (and tests) can tell them apart without matching message text:
#
#   quorvantis_unsupported_model  not a least-squares fit with a logistic mean
#   quorvantis_no_design          the design matrix cannot be rebuilt
#   quorvantis_bad_input          malformed X, fitted values, outcome, weights, type, cadjust
#   quorvantis_cluster_missing    vcov_cl() without a cluster
#   quorvantis_cluster_na         a contributing row without a cluster
#   quorvantis_cluster_length     a cluster of the wrong length
#   quorvantis_single_cluster     a cluster-robust covariance from one cluster (G = 1)
#   quorvantis_too_few_rows       no contributing rows, or HC1 with n <= k
#   quorvantis_bread              J singular or not finite
#   quorvantis_leverage           HC2-HC5, CR2 or CR3 with a row or cluster of leverage 1
#   quorvantis_unknown_coefficient a name that is not a (non-aliased) coefficient of the fit
#   quorvantis_bad_constraints    contrasts or constraints of the wrong width, of deficient
#                                 rank, zero or not finite, or without a robust variance
#   quorvantis_test_type          a test that does not apply to the type (or to several
#                                 clustering variables)

abort <- function(class, ...) {
  cond <- structure(
    class = c(paste0("quorvantis_", class), "quorvantis_error", "error", "condition"),
    list(message = paste0(...), call = NULL)
  )
  stop(cond)
}

warn <- function(class, ...) {
  cond <- structure(
    class = c(paste0("quorvantis_", class), "quorvantis_warning", "warning", "condition"),
    list(message = paste0(...), call = NULL)
  )
  warning(cond)
}

# "'a', 'b' and 'c'" for messages (numbers unquoted with quote = FALSE);
# long lists are cut after `max` items.
name_list <- function(x, max = 8L, quote = TRUE) {
  x <- as.character(x)
  if (quote) x <- encodeString(x, quote = "'")
  if (length(x) > max) x <- c(x[seq_len(max)], sprintf("%d more", length(x) - max))
  if (length(x) <= 1L) return(x)
  paste(paste(x[-length(x)], collapse = ", "), "and", x[length(x)])
}
