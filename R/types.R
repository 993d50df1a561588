# The covariance types: one record each, and the one function that turns a
# call's `type`, clusters and `cadjust` into a record.
#
# With clusters the types are clubSandwich's: CR0 (no adjustment), CR1
# (G / (G - 1)), CR1S (also (n - 1) / (n - k), Stata's), CR2 (Bell-McCaffrey)
# and CR3 (jackknife). Without clusters they are sandwich's HC0-HC5. Each
# record holds
#   name, clustered  the type and whether it needs clusters;
#   cadjust          whether it takes the G / (G - 1) factor by default;
#   factor(n, k)     its constant factor (HC1, CR1S), or NULL;
#   label            how summaries name it;
#   hc, cr           the type of the same adjustment on the other side (every
#                    row its own cluster): CR1's hc is HC0, HC2's cr is CR2;
#   row_weight(h, n, k)  HC2-HC5: the factor (1 - h)^(-delta / 2) of row i's
#                    prior weight, whose square divides its term of the meat
#                    by (1 - h)^delta; CR2/CR3: the factor of the residual of
#                    a row alone in its cluster (the same functions of h);
#   eigen_weight(lambda) CR2/CR3: f(lambda) of the adjustment of a cluster
#                    whose block of the hat matrix has eigenvalues lambda;
#   test             the weights of the small-sample degrees of freedom
#                    (R/small-sample-df.R), NULL where they are not defined:
#                    eigen(lambda) the diagonals lambda f(1 - lambda)^2,
#                    lambda f(1 - lambda) and lambda (1 - lambda)
#                    f(1 - lambda)^2 of T^a, T^s and T^a - T^s T^s for a
#                    cluster, row(h) the factor f(1 - h)^2 of a row alone.
# The arithmetic of every function is part of the results' bits.

# HC0, HC1, CR0, CR1 and CR1S: no adjustment of the residuals (f = 1).
unadjusted_test <- list(
  eigen = function(lambda) list(a = lambda, s = lambda, omega = lambda * (1 - lambda)),
  row = function(h) rep(1, length(h)))

# HC2 and CR2: f(x) = x^(-1/2).
cr2_test <- list(
  eigen = function(lambda) {
    r <- 1 - lambda
    list(a = lambda / r, s = lambda / sqrt(r), omega = lambda)
  },
  row = function(h) 1 / (1 - h))

# HC3 and CR3: f(x) = x^-1.
cr3_test <- list(
  eigen = function(lambda) {
    r <- 1 - lambda
    list(a = lambda / (r * r), s = lambda / r, omega = lambda / r)
  },
  row = function(h) 1 / ((1 - h) * (1 - h)))

# (1 - h)^(-1/2) and (1 - h)^-1: HC2's and HC3's weight factors, and CR2's
# and CR3's factor of a row alone in its cluster (whose one eigenvalue is
# its leverage).
hc2_weight <- function(h, n, k) 1 / sqrt(1 - h)
hc3_weight <- function(h, n, k) 1 / (1 - h)

covariance_type <- function(name, clustered, label, hc = NULL, cr = NULL, cadjust = FALSE,
                            factor = NULL, row_weight = NULL, eigen_weight = NULL, test = NULL) {
  list(name = name, clustered = clustered, label = label, hc = hc, cr = cr, cadjust = cadjust,
       factor = factor, row_weight = row_weight, eigen_weight = eigen_weight, test = test)
}

covariance_types <- list(
  HC0 = covariance_type("HC0", FALSE, "HC0", cr = "CR0", test = unadjusted_test),
  HC1 = covariance_type("HC1", FALSE, "HC1 (n / (n - k))", cr = "CR1S",
                        factor = function(n, k) n / (n - k), test = unadjusted_test),
  HC2 = covariance_type("HC2", FALSE, "HC2", cr = "CR2", row_weight = hc2_weight, test = cr2_test),
  HC3 = covariance_type("HC3", FALSE, "HC3", cr = "CR3", row_weight = hc3_weight, test = cr3_test),
  # HC4 delta = min(4, n h / k); HC5 delta = a / 2 with
  # a = min(n h / k, max(4, 0.7 n max(h) / k)) (sandwich divides by
  # sqrt((1 - h)^a)). They raise 1 - h to non-integer powers with pow().
  HC4 = covariance_type("HC4", FALSE, "HC4",
                        row_weight = function(h, n, k) (1 - h)^(-pmin(4, n * h / k) / 2)),
  HC5 = covariance_type("HC5", FALSE, "HC5",
                        row_weight = function(h, n, k) {
                          (1 - h)^(-pmin(n * h / k, max(4, n * 0.7 * max(h) / k)) / 4)
                        }),
  CR0 = covariance_type("CR0", TRUE, "CR0 (no adjustment)", hc = "HC0", test = unadjusted_test),
  CR1 = covariance_type("CR1", TRUE, "CR1 (G / (G - 1))", hc = "HC0", cadjust = TRUE,
                        test = unadjusted_test),
  CR1S = covariance_type("CR1S", TRUE, "CR1S (G / (G - 1) x (n - 1) / (n - k))", hc = "HC1",
                         cadjust = TRUE, factor = function(n, k) (n - 1) / (n - k),
                         test = unadjusted_test),
  # f(lambda) of C_g = L Q f(Lambda) Q' L' / n (R/cr2-cr3.R):
  # CR2 ((1 - lambda)^(-1/2) - 1) / lambda, written without the cancellation
  # (its limit at 0 is 1/2); CR3 ((1 - lambda)^-1 - 1) / lambda = 1 / (1 - lambda).
  CR2 = covariance_type("CR2", TRUE, "CR2 (Bell-McCaffrey)", hc = "HC2", row_weight = hc2_weight,
                        eigen_weight = function(lambda) {
                          root <- sqrt(1 - lambda)
                          1 / (root * (1 + root))
                        },
                        test = cr2_test),
  CR3 = covariance_type("CR3", TRUE, "CR3 (jackknife)", hc = "HC3", row_weight = hc3_weight,
                        eigen_weight = function(lambda) 1 / (1 - lambda), test = cr3_test)
)

hc_type_names <- c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5")
cr_type_names <- c("CR0", "CR1", "CR1S", "CR2", "CR3")

# Types named as sandwich::vcovCL() names them, for clusters: its HC0 (with
# its default G / (G - 1)) is CR1, HC1 is CR1S, HC2 and HC3 the
# Bell-McCaffrey and jackknife adjustments CR2 and CR3.
cluster_spellings <- c(HC0 = "CR1", HC1 = "CR1S", HC2 = "CR2", HC3 = "CR3")

# The type record a call asks for, with `cadjust` as TRUE or FALSE (FALSE
# without clusters) and the name it goes by: `type` a name (NULL for
# `default`), `clustered` whether there are clusters, `cadjust` NULL (the
# type's own) or TRUE/FALSE, `offered` the names the caller accepts (NULL:
# every type of the clustering).
resolve_type <- function(type, clustered, cadjust = NULL, default = NULL, offered = NULL) {
  if (is.null(type)) type <- default
  names_here <- if (clustered) c(cr_type_names, names(cluster_spellings)) else hc_type_names
  if (!is.null(offered)) names_here <- intersect(names_here, offered)
  if (!is.character(type) || length(type) != 1L || is.na(type)) {
    abort("bad_input", "type must be one of ", name_list(names_here, max = 12L), ".")
  }
  if (!type %in% names_here) report_unknown_type(type, clustered, names_here)
  record <- covariance_types[[if (clustered && type %in% names(cluster_spellings)) cluster_spellings[[type]] else type]]
  if (!clustered) return(list(record = record, cadjust = FALSE, name = record$name))
  if (is.null(cadjust)) cadjust <- record$cadjust
  if (!is.logical(cadjust) || length(cadjust) != 1L || is.na(cadjust)) {
    abort("bad_input", "cadjust must be TRUE, FALSE or NULL.")
  }
  list(record = record, cadjust = cadjust, name = adjusted_type_name(record, cadjust))
}

report_unknown_type <- function(type, clustered, names_here) {
  choices <- name_list(names_here, max = 12L)
  if (clustered && type %in% hc_type_names) {
    abort("bad_input", "type ", type, " has no cluster-robust form; with clusters use one of ", choices, ".")
  }
  if (!clustered && type %in% cr_type_names) {
    abort("bad_input", "type ", type, " needs clusters; without a cluster use ",
          covariance_types[[type]]$hc, " (every row its own cluster), or one of ", choices, ".")
  }
  abort("bad_input", "type must be one of ", choices, if (clustered) " (with clusters)" else " (without a cluster)",
        "; got '", type, "'.")
}

# CR1 without its G / (G - 1) factor is CR0, and CR0 with it CR1; other
# types with the factor changed say so.
adjusted_type_name <- function(record, cadjust) {
  if (cadjust == record$cadjust) return(record$name)
  if (record$name == "CR1") return("CR0")
  if (record$name == "CR0") return("CR1")
  paste0(record$name, if (cadjust) " x G / (G - 1)" else " without G / (G - 1)")
}

# A label of the resolved type for summaries: "CR2 (Bell-McCaffrey)".
type_label <- function(resolved) {
  if (resolved$name == resolved$record$name) resolved$record$label
  else covariance_types[[resolved$name]]$label %||% resolved$name
}

`%||%` <- function(a, b) if (is.null(a)) b else a
