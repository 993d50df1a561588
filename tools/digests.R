# Digests of what the installed package computes, to show that a change
# meant to keep every bit keeps them: run it before and after the change
# and compare the lines.
#
#   Rscript tools/digests.R [--quick]
#
# Each line is the md5 of the XDR serialisation of one group of results:
#   kernels     both kernels on the stored corpus (tools/corpus.rds)
#   estimators  vcov_logit() with every type on tools/corpus-estimators.rds
#   fits        logit_ls() fits of tools/corpus-fits.rds, their covariances
#   tests       robust_coef_test() and robust_wald_test() of in-memory fits
#   sources     fits to rows read in blocks (several blocks, and one), their
#               covariances and tests
# --quick leaves out the fits and the sources of several blocks;
# --save=file.rds keeps the results themselves, to find what differs.
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
quick <- "--quick" %in% commandArgs(TRUE)
save_to <- sub("^--save=", "", grep("^--save=", commandArgs(TRUE), value = TRUE))  # the results too, as .rds
saved <- list()
suppressPackageStartupMessages(library(Quorvantis))
ns <- asNamespace("Quorvantis")

digest <- function(x) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(serialize(x, NULL, xdr = TRUE, version = 2), f)
  unname(tools::md5sum(f))
}
attempt <- function(expr) {
  tryCatch(suppressWarnings(expr), error = function(e) list(error = class(e), message = conditionMessage(e)))
}
report <- function(name, x) {
  saved[[name]] <<- x
  cat(sprintf("%-10s %s\n", name, digest(x)))
}

kernel_cases <- readRDS(file.path(root, "tools", "corpus.rds"))
report("kernels", lapply(kernel_cases, function(case) {
  f <- get(if (case$routine == "hc0") "sandwich_hc0_logit_accumulate" else "sandwich_cluster_logit_accumulate", envir = ns)
  attempt(do.call(f, case$args, quote = TRUE))
}))

estimator_cases <- readRDS(file.path(root, "tools", "corpus-estimators.rds"))
report("estimators", lapply(estimator_cases, function(case) {
  lapply(case$types, function(type) attempt(do.call(vcov_logit, c(case$args, list(type = type)), quote = TRUE)))
}))

if (!quick) {
  fit_cases <- readRDS(file.path(root, "tools", "corpus-fits.rds"))
  report("fits", lapply(fit_cases, function(case) attempt({
    d <- if (is.null(case$make)) case$data else case$make()
    fit <- if (is.null(d$.w)) logit_ls(case$formula, data = d, cluster = case$cluster)
           else logit_ls(case$formula, data = d, weights = .w, cluster = case$cluster)
    list(coefficients = coef(fit), fitted = fitted(fit), iter = fit$iter, converged = fit$converged,
         vcov = lapply(case$types, function(type) {
           if (startsWith(type, "CR")) vcov(fit, type = type) else vcov(fit, type = type, cluster = NULL)
         }))
  })))
}

b <- MASS::bacteria
b$yes <- as.numeric(b$y == "y")
pima <- MASS::Pima.tr
pima$yes <- as.numeric(pima$type == "Yes")
test_fits <- list(logit_ls(yes ~ trt + week, data = b, cluster = ~ ID),
                  logit_ls(yes ~ glu + bmi + ped, data = pima, cluster = ~ npreg),
                  logit_ls(yes ~ glu + bmi + ped, data = pima))
report("tests", lapply(test_fits, function(fit) lapply(c("CR0", "CR1", "CR2", "CR3", "HC2", "HC3"), function(type) attempt({
  if (is.null(fit$cluster) && startsWith(type, "CR")) return(NULL)
  cl <- if (startsWith(type, "HC")) list(cluster = NULL)
  list(coef = do.call(robust_coef_test, c(list(fit, type = type), cl)),
       wald = do.call(robust_wald_test, c(list(fit, 2:3, type = type), cl)))
}))))

# rows read in blocks: several blocks from a data frame as a source, and
# one block (bacteria) from the same
source_data <- function(n) {
  set.seed(7L)
  d <- data.frame(key = seq_len(n), x = rnorm(n), f = sample(c("b", "a", "c"), n, TRUE),
                  id = sample(400L, n, TRUE), w = sample(c(0, 0.5, 1, 2), n, TRUE, c(0.05, 0.3, 0.4, 0.25)),
                  off = runif(n, -0.2, 0.2), stringsAsFactors = FALSE)
  d$y <- as.numeric(runif(n) < plogis(-0.4 + 0.9 * d$x + 0.6 * (d$f == "c") + d$off))
  d$x[c(11L, 70000L)[c(11L, 70000L) <= n]] <- NA
  d
}
source_fit_results <- function(fit) {
  c(list(coef = coef(fit), rss = deviance(fit), J = fit$J, V = fit$V, iter = fit$iter),
    lapply(stats::setNames(nm = c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5", "CR0", "CR1", "CR1S", "CR2", "CR3")),
           function(t) attempt(vcov(fit, type = t))),
    list(coef_test = attempt(robust_coef_test(fit)), htz = attempt(robust_wald_test(fit, 2:3)),
         hc2_test = attempt(robust_coef_test(fit, type = "HC2"))))
}
sources <- list(one = attempt(source_fit_results(logit_ls(yes ~ trt + week, data = shard_rows(b), cluster = ~ ID))))
if (!quick) {
  d <- source_data(150000L)
  sources$several <- attempt(source_fit_results(logit_ls(y ~ x + f + offset(off), data = shard_rows(d), weights = w,
                                                         cluster = ~ id)))
}
report("sources", sources)
if (length(save_to)) saveRDS(saved, save_to)
