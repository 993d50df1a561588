# Section "methods": what a user calls on a fit after fitting it, at n = 1e6
# (1e5 with --quick), p = 10, on the data of fitting.R (fit_data(): an
# intercept and 9 normal columns, a binary outcome, G = 1e3 clusters):
#
#   the bundle summary(), confint(), broom::tidy(), modelsummary() and
#     marginaleffects::avg_slopes(), each in turn on a fresh fit (the first
#     call of a fit computes its robust covariance, the others reuse it),
#     for a clustered fit (CR2) and one without clusters (HC3); three fresh
#     fits, medians of the calls and of the whole bundle;
#   marginaleffects::avg_slopes() at n = 1e5 on the fit without clusters
#     and on the same model fitted by glm() (given the fit's coefficients),
#     medians of three after a warm-up.
#
# No targets: the report compares with earlier versions by hand.
#
# bench_methods(quick) returns list(targets, report) for
# bench/results-methods.md.

methods_p <- 10L

bench_methods <- function(quick) {
  suppressPackageStartupMessages(library(Quorvantis))
  needed <- c("generics", "modelsummary", "marginaleffects", "broom")
  missing <- needed[!vapply(needed, installed, logical(1))]
  if (length(missing)) stop("the methods section needs ", paste(missing, collapse = ", "))
  n <- if (quick) 1e5 else 1e6
  d <- fit_data(n)
  formula <- stats::reformulate(paste0("x", seq_len(methods_p - 1L)), "y")
  environment(formula) <- environment()
  df <- d$df
  bundle <- rbind(methods_bundle(function() logit_ls(formula, data = df, cluster = ~ g), "clustered (CR2)"),
                  methods_bundle(function() logit_ls(formula, data = df), "without clusters (HC3)"))
  slopes <- methods_slopes(formula)
  list(targets = data.frame(target = character(), need = character(), measured = character(),
                            cases = character(), met = character()),
       report = methods_report(bundle, slopes, n))
}

# The five calls, in turn, on `runs` fresh fits from make_fit(); per call
# the median over the fits, and the median of the bundle's total.
methods_bundle <- function(make_fit, label, runs = 3L) {
  calls <- list(
    `summary(fit)` = function(fit) summary(fit),
    `confint(fit)` = function(fit) confint(fit),
    `broom::tidy(fit)` = function(fit) broom::tidy(fit),
    `modelsummary(fit, output = "data.frame")` = function(fit) modelsummary::modelsummary(fit, output = "data.frame"),
    `marginaleffects::avg_slopes(fit)` = function(fit) marginaleffects::avg_slopes(fit))
  times <- matrix(NA_real_, runs, length(calls), dimnames = list(NULL, names(calls)))
  invisible(lapply(calls, function(f) f(make_fit())))  # a warm-up of every call
  for (r in seq_len(runs)) {
    fit <- make_fit()
    invisible(gc())
    for (m in names(calls)) times[r, m] <- system.time(calls[[m]](fit))[["elapsed"]]
  }
  total <- rowSums(times)
  out <- data.frame(fit = label, call = c(names(calls), "the five in turn"),
                    median = c(apply(times, 2L, stats::median), stats::median(total)),
                    runs = paste(apply(cbind(times, total), 2L, function(t) paste(sprintf("%.3f", t), collapse = " / "))))
  for (i in seq_len(nrow(out))) message(sprintf("methods: %-24s %-42s %.3f s", label, out$call[i], out$median[i]))
  out
}

# avg_slopes() at n = 1e5 on logit_ls() and glm() fits of the same model.
methods_slopes <- function(formula) {
  d <- fit_data(1e5)
  df <- d$df
  environment(formula) <- environment()  # where marginaleffects finds `df`: these 1e5 rows
  ours <- logit_ls(formula, data = df)
  ref <- glm(formula, family = gaussian(link = "logit"), data = df, start = coef(ours))
  t <- fit_times(list(logit_ls = function() marginaleffects::avg_slopes(ours),
                      glm = function() marginaleffects::avg_slopes(ref)))
  data.frame(fit = c("logit_ls()", "glm(), given the fit's coefficients"),
             median = c(t$logit_ls$seconds, t$glm$seconds),
             gap = c(NA, max(abs(t$logit_ls$value$estimate - t$glm$value$estimate))))
}

methods_report <- function(bundle, slopes, n) {
  c(sprintf(paste0("Data: fit_data() of fitting.R, n = %s, p = %d, G = 1e3. Each call timed once on each of three ",
                   "fresh fits, in the order shown (after a warm-up of every call); medians, and the three runs."),
            fmt_n(n), methods_p), "",
    "## The calls on a fresh fit", "",
    md_table(data.frame(fit = bundle$fit, call = bundle$call, `median (s)` = sprintf("%.3f", bundle$median),
                        `runs (s)` = bundle$runs, check.names = FALSE)), "",
    "## marginaleffects::avg_slopes() at n = 1e5, without clusters", "",
    md_table(data.frame(fit = slopes$fit, `median (s)` = sprintf("%.3f", slopes$median), check.names = FALSE)), "",
    sprintf("logit_ls() / glm(): %.2f; the average slopes differ by %.1e at most.", slopes$median[1] / slopes$median[2],
            slopes$gap[2]), "")
}
