# The corpus of cases on which every build's bits are compared: made once by
# the x86-64 R and stored as tools/corpus.rds, because R's own rnorm(),
# rexp() and qnorm() give different last bits on ARM64 (Debian's arm64 R is
# compiled with fused multiply-add contraction). Every comparison, on any
# CPU, computes on that file.
#
#   Rscript tools/corpus.R    remakes tools/corpus.rds (only ever needed if
#                             make_corpus() changes)
#   Rscript tools/corpus.R --estimators
#                             remakes tools/corpus-estimators.rds, the cases
#                             of make_estimator_corpus() (the same: only
#                             when that function changes)
#   Rscript tools/corpus.R --fits
#                             remakes tools/corpus-fits.rds, the data sets
#                             of make_fit_corpus()
#
# The cases: n in 0..300, p in 0..12, no weights or positive, zero, one and
# mixed weights, G from 1 to well above n (up to 2^31 - 1, so both passes of
# the cluster sort run), unsorted cluster indices, values from subnormal to
# near the largest double. No case mixes NA with NaN or with values that can
# produce a NaN (infinities, overflow): which payload survives an operation on
# two NaNs depends on the operand order the compiler picks.

make_corpus <- function(seed = 20240607L, per_routine = 500L) {
  set.seed(seed)
  ns <- c(0L, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 12L, 15L, 16L, 17L, 31L, 32L, 33L, 64L, 100L,
          127L, 128L, 255L, 299L, 300L)
  moderate <- function(k) stats::rnorm(k) * 10^sample(-3:3, k, replace = TRUE)
  wide <- function(k) {
    sample(c(-1, 1), k, replace = TRUE) * 10^stats::runif(k, -323, 308)
  }
  sprinkle <- function(v, what, rate = 0.05) {
    hit <- stats::runif(length(v)) < rate
    v[hit] <- if (length(what) == 1L) what else sample(what, sum(hit), replace = TRUE)
    v
  }
  # values of X, fitted values, outcomes and weights for one style
  draw <- function(style, n, p) {
    x <- switch(style,
      unit = c(rep(1, n), stats::rnorm(n * max(p - 1L, 0L)))[seq_len(n * p)],
      moderate = moderate(n * p),
      mixed = sprinkle(moderate(n * p), wide(n * p), 0.1),
      wide = wide(n * p),
      na = sprinkle(moderate(n * p), NA_real_, 0.5 / max(n, 1)),
      nan = sprinkle(moderate(n * p), NaN, 0.5 / max(n, 1)),
      inf = sprinkle(moderate(n * p), c(Inf, -Inf), 0.5 / max(n, 1)))
    mu <- switch(style,
      unit = stats::plogis(stats::rnorm(n)),
      moderate = stats::runif(n, -0.5, 1.5),
      mixed = sprinkle(stats::runif(n), wide(n), 0.1),
      wide = wide(n),
      na = sprinkle(stats::runif(n), NA_real_, 0.5 / max(n, 1)),
      nan = sprinkle(stats::runif(n), NaN, 0.5 / max(n, 1)),
      inf = sprinkle(stats::runif(n), c(Inf, -Inf), 0.5 / max(n, 1)))
    y <- switch(style,
      unit = as.double(stats::rbinom(n, 1, 0.5)),
      moderate = moderate(n),
      mixed = sprinkle(as.double(stats::rbinom(n, 1, 0.5)), wide(n), 0.1),
      wide = wide(n),
      na = sprinkle(as.double(stats::rbinom(n, 1, 0.5)), NA_real_, 0.5 / max(n, 1)),
      nan = sprinkle(as.double(stats::rbinom(n, 1, 0.5)), NaN, 0.5 / max(n, 1)),
      inf = sprinkle(as.double(stats::rbinom(n, 1, 0.5)), c(Inf, -Inf), 0.5 / max(n, 1)))
    # Extreme weights can overflow (w * w), and a NaN made from an infinity
    # must not meet an NA or a NaN of the input: not in the "na" and "nan" styles.
    weight_kinds <- c("none", "none", "positive", "zeros", "ones", "mixed",
                      if (!style %in% c("na", "nan")) "extreme")
    w <- switch(sample(weight_kinds, 1L),
      none = NULL,
      positive = stats::rexp(n) * 10^sample(-5:5, 1L),
      zeros = numeric(n),
      ones = rep(1, n),
      mixed = sample(c(0, -0, 0.25, 1, 3, 1e-3), n, replace = TRUE),
      extreme = if (style %in% c("wide", "mixed")) {
        abs(wide(n))
      } else {
        sample(c(0, 5e-324, 1e-310, 1e-200, 1e200), n, replace = TRUE)
      })
    list(X = matrix(x, n, p), fitted_values = mu, outcome = y, prior_weights = w)
  }
  styles <- c("unit", "unit", "moderate", "moderate", "mixed", "wide", "na", "nan", "inf")
  cases <- list()
  for (routine in c("hc0", "cluster")) {
    for (k in seq_len(per_routine)) {
      n <- sample(ns, 1L)
      p <- sample(0:12, 1L)
      style <- sample(styles, 1L)
      a <- draw(style, n, p)
      if (routine == "cluster") {
        G <- switch(sample(c("one", "few", "about_n", "above_n", "large"), 1L),
          one = 1L,
          few = sample(2:5, 1L),
          about_n = max(1L, n + sample(-2:2, 1L)),
          above_n = n + sample(1:60, 1L),
          large = sample(c(65535L, 65536L, 65537L, 70000L, 1000000L, .Machine$integer.max), 1L))
        idx <- if (G > 1e6) {
          as.integer(sample(c(0, 1, 65535, 65536, 1e6, G - 1), n, replace = TRUE))
        } else {
          sample.int(G, n, replace = TRUE) - 1L
        }
        if (stats::runif(1) < 0.1) idx <- sort(idx)
        a <- list(X = a$X, cluster_index = idx, n_clusters = G, fitted_values = a$fitted_values,
                  outcome = a$outcome, prior_weights = a$prior_weights)
      }
      cases[[length(cases) + 1L]] <- list(routine = routine, style = style, args = a)
    }
  }
  cases
}

# The cases on which the estimators of the R interface (vcov_logit() with
# every type it offers for the case) are compared across builds and paths:
# design matrices with an intercept, fitted means of a logistic model (some
# near 0 and 1), binary or continuous outcomes, no, positive, zero or unit
# weights, no cluster, one-way clusters (from a few large ones to pairs and
# single rows; with p = 30 the per-cluster sums take several chunks of rows,
# summed in order of rows or of clusters) and two-way clusters; n = 20000
# at p = 3 takes two chunks of leverages. One case has a row of leverage 1,
# whose error is part of the results.
make_estimator_corpus <- function(seed = 20261214L) {
  set.seed(seed)
  shapes <- expand.grid(n = c(7L, 60L, 400L), p = c(1L, 2L, 5L), stringsAsFactors = FALSE)
  shapes <- rbind(shapes, data.frame(n = c(2500L, 2500L, 20000L), p = c(30L, 30L, 3L)))
  cluster_kinds <- c("none", "few", "many", "pairs", "single rows", "two-way")
  weight_kinds <- c("none", "positive", "zeros", "ones")
  cases <- list()
  for (k in seq_len(nrow(shapes))) {
    n <- shapes$n[k]
    p <- shapes$p[k]
    X <- cbind(1, matrix(stats::rnorm(n * (p - 1L)) * 10^sample(-2:2, p - 1L, TRUE)[col(matrix(0, n, p - 1L))],
                         n, p - 1L))
    eta <- drop(X %*% (stats::rnorm(p) / sqrt(colMeans(X^2))))
    eta[sample.int(n, max(1L, n %/% 50L))] <- sample(c(-30, 30), max(1L, n %/% 50L), TRUE)
    fitted <- stats::plogis(eta)
    y <- if (k %% 3L == 0L) fitted + stats::rnorm(n, sd = 0.2) else as.double(stats::runif(n) < fitted)
    for (kind in if (n >= 2000L) c("few", "many") else cluster_kinds) {
      G <- switch(kind, none = 0L, few = if (n >= 2000L) 25L else 3L,
                  many = if (n >= 2000L) 1200L else max(2L, n %/% 3L),
                  pairs = max(1L, n %/% 2L), `single rows` = n, `two-way` = 0L)
      cluster <- switch(kind,
        none = NULL,
        pairs = rep(seq_len(G), each = 2L, length.out = n)[sample.int(n)],
        `single rows` = sample.int(n),
        `two-way` = data.frame(a = sample.int(max(2L, n %/% 5L), n, TRUE), b = sample(letters[1:4], n, TRUE)),
        sample.int(G, n, TRUE))
      w <- switch(sample(weight_kinds, 1L),
                  none = NULL, positive = stats::rexp(n) + 0.1, ones = rep(1, n),
                  zeros = ifelse(stats::runif(n) < 0.2, 0, stats::runif(n, 0.5, 2)))
      types <- if (is.null(cluster)) c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5") else c("HC0", "HC1", "HC2", "HC3")
      cases[[length(cases) + 1L]] <- list(
        shape = sprintf("n = %d, p = %d, cluster %s", n, p, kind), types = types,
        args = list(X = X, fitted = fitted, y = y, weights = w, cluster = cluster))
    }
  }
  # a dummy that is non-zero on one row only: leverage 1 there
  last <- cases[[length(cases) - 5L]]
  X <- cbind(last$args$X, only = as.double(seq_len(nrow(last$args$X)) == 3L))
  cases[[length(cases) + 1L]] <- list(shape = "leverage 1 on row 3", types = c("HC1", "HC3"),
                                      args = utils::modifyList(last$args, list(X = X, cluster = NULL)))
  cases
}

# The data sets on which logit_ls() fits (their coefficients, fitted values
# and covariances of several types) are compared across builds and paths:
# R's and MASS's data sets (identical on every platform) with no, positive
# and zero weights, clusters, an aliased column, a factor-heavy design whose
# Gauss-Newton steps contract slowly (Newton steps), simulated data with
# strong effects and with fractional outcomes whose means reach 1 (a
# saturated fit), and 2e5 rows (the start from subsamples) made by
# `make`, a function of exact arithmetic only (a Weyl sequence: no random
# numbers, exp() or log(), which differ in their last bits across platforms).
make_fit_corpus <- function(seed = 20261215L) {
  set.seed(seed)
  bacteria <- MASS::bacteria
  bacteria$infected <- bacteria$y == "y"
  pima <- MASS::Pima.tr
  pima$diabetic <- as.integer(pima$type == "Yes")
  esoph <- datasets::esoph
  esoph$share <- esoph$ncases / (esoph$ncases + esoph$ncontrols)
  weights <- function(kind, n) {
    i <- seq_len(n)
    switch(kind, none = NULL, positive = 0.5 + (i %% 4) / 2, zeros = ifelse(i %% 5 == 0, 0, 0.5 + (i %% 3)))
  }
  with_weights <- function(data, kind) {
    data$.w <- weights(kind, nrow(data))
    data
  }
  # (types CR* by the case's clusters, HC* without clusters)
  hc <- c("HC0", "HC1", "HC3", "HC4")
  cr <- c("CR0", "CR1", "CR2", "CR3")
  n <- 3000L
  sim <- data.frame(x1 = stats::rnorm(n), x2 = stats::runif(n, -2, 2), g = factor(sample(letters[1:4], n, TRUE)),
                    id = sample.int(150L, n, TRUE))
  eta <- sim$x1 - 0.5 * sim$x2 + 0.8 * (sim$g == "b")
  sim$strong <- as.numeric(stats::runif(n) < stats::plogis(6 * eta))
  sim$share <- stats::plogis(12 * eta + stats::rnorm(n))
  cases <- list(
    list(name = "bacteria, clusters", formula = infected ~ trt + week, data = bacteria, cluster = ~ ID, types = cr),
    list(name = "bacteria, zero weights", formula = infected ~ trt + week, data = with_weights(bacteria, "zeros"),
         cluster = ~ ID, types = c(cr, "HC3")),
    list(name = "bacteria, aliased", formula = infected ~ trt + ap + hilo + week, data = bacteria, types = hc),
    list(name = "Pima.tr, positive weights", formula = diabetic ~ npreg + glu + bp + skin + bmi + ped + age,
         data = with_weights(pima, "positive"), cluster = ~ npreg, types = c(cr, "HC0", "HC3")),
    list(name = "mtcars", formula = vs ~ mpg + wt, data = datasets::mtcars, types = hc),
    list(name = "esoph, interactions", formula = share ~ agegp + alcgp * tobgp, data = esoph, types = hc),
    list(name = "simulated, strong effects", formula = strong ~ x1 + x2 + g, data = sim, cluster = ~ id,
         types = c(cr, "HC3")),
    list(name = "simulated, saturated", formula = share ~ x1 + x2 + g, data = sim, types = hc),
    list(name = "2e5 rows, start from subsamples", formula = y ~ x1 + x2 + x3, types = c("HC0", "HC3"),
         make = function() {
           i <- seq_len(200000)
           u <- function(a) (i * a) %% 1
           d <- data.frame(x1 = 3 * (u(0.4142135623730950) - 0.5), x2 = 3 * (u(0.7320508075688772) - 0.5),
                           x3 = 3 * (u(0.2360679774997897) - 0.5))
           p <- 0.5 + 0.2 * (0.3 + d$x1 - 0.5 * d$x2 + 0.25 * d$x3)
           d$y <- as.numeric(u(0.6457513110645906) < pmin(0.98, pmax(0.02, p)))
           d
         })
  )
  # formulas and the generator without this function's frame (which would
  # be stored with them)
  lapply(cases, function(case) {
    environment(case$formula) <- globalenv()
    if (!is.null(case$cluster)) environment(case$cluster) <- globalenv()
    if (!is.null(case$make)) environment(case$make) <- baseenv()
    case
  })
}

if (sys.nframe() == 0L) {  # run as a script
  script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1L]])
  if ("--fits" %in% commandArgs(trailingOnly = TRUE)) {
    out <- file.path(dirname(normalizePath(script)), "corpus-fits.rds")
    saveRDS(make_fit_corpus(), out, version = 2, compress = "xz")
  } else if ("--estimators" %in% commandArgs(trailingOnly = TRUE)) {
    out <- file.path(dirname(normalizePath(script)), "corpus-estimators.rds")
    saveRDS(make_estimator_corpus(), out, version = 2, compress = "xz")
  } else {
    out <- file.path(dirname(normalizePath(script)), "corpus.rds")
    saveRDS(make_corpus(), out, version = 2, compress = "xz")
  }
  cat("wrote", out, "md5", unname(tools::md5sum(out)), "\n")
}
