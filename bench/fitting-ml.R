# The fitting section's maximum-likelihood fit (sourced by fitting.R, into
# its environment): logit_ml(), the model of glm(family = binomial),
# against the ways R users fit it with clustered inference, on fit_data()
# (an intercept and 9 normal columns, p = 10, a 0/1 outcome, G = 1e3
# clusters drawn uniformly; no prior weights):
#
#   times at n = 1e6 and 1e7 (1e5 with --quick), in rounds (fit_times()):
#     logit_ml(cluster = ~ g, type = "CR1") + vcov() against
#       glm(family = binomial) + sandwich::vcovCL(cluster = ~ g) (HC0 with
#       G/(G - 1) by default: CR1), and against
#       fixest::feglm(family = binomial, cluster = ~ g) + vcov() at
#       nthreads = 1 and 8, every fit from its own start and at its own
#       default tolerance;
#     logit_ml.fit(X, y) against fastglm::fastglm(X, y, family = binomial())
#       with each of its methods (0-3), all given the design matrix;
#   at n = 1e5: logit_ml(cluster = ~ g) + robust_coef_test() (CR2 with
#     Satterthwaite degrees of freedom, the fit's default with clusters)
#     against glm() + clubSandwich::coef_test(vcov = "CR2", test =
#     "Satterthwaite") once in a child process limited in time and address
#     space; and that child at n = 1e6 (not with --quick);
#   memory: logit_ml() and glm(family = binomial) are measured by
#     fit_memory() beside logit_ls() and glm().
#
# Targets (fit_ml_targets()), at n = 1e6 and 1e7:
#   logit_ml() + CR1 vs glm() + sandwich::vcovCL()                  >= 8 x
#   logit_ml() + CR1 vs fixest::feglm() + vcov() at the faster of
#     nthreads = 1 and 8                                            >= 2 x
#   logit_ml.fit(X, y) vs fastglm's fastest method                  >= 1 x
# at n = 1e5:
#   logit_ml() + robust_coef_test() vs glm() + clubSandwich::coef_test()
#                                                                   >= 30 x
# and at the section's main size (n = 1e6):
#   memory added by logit_ml() vs the design matrix                 <= 3 x

fit_ml_threads <- c(1L, 8L)
fit_ml_test_n <- 1e5

fit_ml_sizes <- function(sizes, quick) {
  list(times = c(sizes$main, sizes$large), tests = fit_ml_test_n, club = c(fit_ml_test_n, if (!quick) 1e6))
}

# A method of the rounds whose warnings are kept (in `seen`, by method) as
# well as shown: a warning of the fit is part of what the benchmark reports.
fit_ml_watched <- function(seen, name, f) {
  force(name); force(f)
  function() withCallingHandlers(f(), warning = function(w) {
    seen[[name]] <- unique(c(seen[[name]], conditionMessage(w)))
  })
}

fit_ml_note <- function(t, seen, name, extra = character()) {
  warned <- seen[[name]]
  paste(c(extra, if (!is.null(t$value$iter)) sprintf("%d iterations", as.integer(t$value$iter)),
          sprintf("CPU %.2f x elapsed", (t$user + t$system) / max(t$seconds, 1e-9)),
          if (length(warned)) paste0("warned: ", paste(warned, collapse = "; "))), collapse = "; ")
}

# The rounds at one n: the fits from a formula with their clustered
# covariance, then the fits given the design matrix. Each method returns
# only its estimates (and covariance), so that the rounds do not hold the
# fits of earlier methods.
fit_ml_times <- function(n) {
  df <- fit_data(n)$df
  # written here, so that its environment holds `df`: sandwich::vcovCL(cluster
  # = ~ g) finds the clusters through expand.model.frame(), which evaluates
  # the fit's `data` in the environment of its formula
  model <- y ~ . - g
  seen <- new.env()
  rows <- list()
  add <- function(what, t, note) rows[[length(rows) + 1L]] <<- fit_row(what, n, t, note)

  formula_fits <- list(
    ours = function() {
      fit <- logit_ml(model, data = df, cluster = ~ g, type = "CR1")
      list(coef = stats::coef(fit), vcov = stats::vcov(fit), iter = fit$iter)
    },
    glm = function() {
      fit <- glm(model, family = binomial, data = df)
      list(coef = stats::coef(fit), vcov = sandwich::vcovCL(fit, cluster = ~ g), iter = fit$iter)
    })
  have_fixest <- installed("fixest")
  if (have_fixest) {
    fe_model <- stats::reformulate(paste0("x", seq_len(fit_p - 1L)), "y")
    for (k in fit_ml_threads) {
      formula_fits[[paste0("fixest", k)]] <- local({
        threads <- k
        function() {
          fit <- fixest::feglm(fe_model, data = df, family = binomial, cluster = ~ g, nthreads = threads)
          list(coef = stats::coef(fit), vcov = stats::vcov(fit), iter = fit$iterations)
        }
      })
    }
  }
  formula_fits <- Map(function(m, f) fit_ml_watched(seen, m, f), names(formula_fits), formula_fits)
  t <- fit_times(formula_fits)
  ours <- t$ours$value
  add("logit_ml(cluster = ~ g, type = \"CR1\") + vcov()", t$ours, fit_ml_note(t$ours, seen, "ours"))
  add("glm(family = binomial) + sandwich::vcovCL(cluster = ~ g)", t$glm, fit_ml_note(t$glm, seen, "glm"))
  check <- list(n = n, glm_coef = rel_diff(t$glm$value$coef, ours$coef),
                glm_vcov = rel_diff(t$glm$value$vcov, ours$vcov))
  if (have_fixest) {
    for (k in fit_ml_threads) {
      m <- paste0("fixest", k)
      add(sprintf("fixest::feglm(family = binomial, cluster = ~ g) + vcov(), nthreads = %d", k), t[[m]],
          fit_ml_note(t[[m]], seen, m))
      check[[paste0(m, "_coef")]] <- rel_diff(t[[m]]$value$coef, ours$coef)
      check[[paste0(m, "_vcov")]] <- rel_diff(t[[m]]$value$vcov, ours$vcov)
    }
    first <- t[[paste0("fixest", fit_ml_threads[1])]]$value
    last <- t[[paste0("fixest", fit_ml_threads[2])]]$value
    check$fixest_threads_identical <- identical(unname(first$coef), unname(last$coef))
    check$fixest_threads_coef <- rel_diff(last$coef, first$coef)
  }
  rm(t)

  X <- model.matrix(model, df)
  y <- df$y
  design_fits <- list(ours_X = function() {
    fit <- logit_ml.fit(X, y)
    list(coef = fit$coefficients, iter = fit$iter)
  })
  if (installed("fastglm")) {
    for (method in 0:3) {
      design_fits[[paste0("fastglm", method)]] <- local({
        m <- method
        function() {
          fit <- fastglm::fastglm(X, y, family = binomial(), method = m)
          list(coef = fit$coefficients, iter = fit$iter)
        }
      })
    }
  }
  design_fits <- Map(function(m, f) fit_ml_watched(seen, m, f), names(design_fits), design_fits)
  t <- fit_times(design_fits)
  add("logit_ml.fit(X, y), given X", t$ours_X, fit_ml_note(t$ours_X, seen, "ours_X"))
  for (method in 0:3) {
    m <- paste0("fastglm", method)
    if (is.null(t[[m]])) next
    check[[paste0(m, "_coef")]] <- rel_diff(t[[m]]$value$coef, t$ours_X$value$coef)
    add(sprintf("fastglm(family = binomial(), method = %d), given X", method), t[[m]], fit_ml_note(t[[m]], seen, m))
  }
  list(rows = rows, check = check)
}

# logit_ml(cluster = ~ g) + robust_coef_test() at n, timed in turn
# (5 rounds after a warm-up): its row and its standard errors and degrees of
# freedom, to set beside clubSandwich's.
fit_ml_tests_times <- function(n) {
  df <- fit_data(n)$df
  model <- y ~ . - g
  seen <- new.env()
  t <- fit_times(list(ours = fit_ml_watched(seen, "ours", function() {
    test <- robust_coef_test(logit_ml(model, data = df, cluster = ~ g))
    list(se = test$se, df = test$df, type = attr(test, "type"))
  })), runs = 5L)$ours
  list(row = fit_row("logit_ml(cluster = ~ g) + robust_coef_test() (CR2, Satterthwaite df)", n, t,
                     fit_ml_note(t, seen, "ours", sprintf("type %s", t$value$type))),
       value = t$value)
}

# glm() + clubSandwich::coef_test() once in a child process limited in time
# and address space, at each n of `ns`: its row and, where it finished, its
# standard errors and degrees of freedom.
fit_ml_club_times <- function(ns) {
  what <- "glm(family = binomial) + clubSandwich::coef_test(vcov = \"CR2\", test = \"Satterthwaite\")"
  lapply(ns, function(n) {
    if (!installed("clubSandwich")) {
      return(list(row = fit_row(what, n, list(seconds = NA_real_, runs = 0L), "clubSandwich not installed")))
    }
    out <- tempfile(fileext = ".rds")
    res <- run_limited_child(child_args("fit_ml_club_child", c(format(n, scientific = FALSE), shQuote(out))),
                             fit_peer_seconds, fit_peer_memory_kb)
    o <- timed_child_outcome(res, fit_peer_seconds)
    list(row = fit_row(what, n, list(seconds = o$seconds, runs = if (is.na(o$seconds)) 0L else 1L),
                       paste("child process,", o$note)),
         value = if (file.exists(out)) readRDS(out))
  })
}

# The child: args n and a file; glm(family = binomial) and coef_test() on
# fit_data(n), timed once after clubSandwich is loaded; prints "SECONDS
# <t>" and saves the standard errors and degrees of freedom to the file.
fit_ml_club_child <- function(args) {
  n <- as.numeric(args[1])
  loadNamespace("clubSandwich")
  df <- fit_data(n)$df
  model <- y ~ . - g
  invisible(gc())
  t <- system.time({
    fit <- glm(model, family = binomial, data = df)
    test <- clubSandwich::coef_test(fit, vcov = "CR2", cluster = df$g, test = "Satterthwaite")
  })[["elapsed"]]
  saveRDS(list(se = test$SE, df = test$df_Satt), args[2])
  cat("SECONDS", t, "\n")
}

fit_ml <- function(sizes, quick) {
  if (!install_peer("fixest")) note("fixest could not be installed: its rows are missing")
  ml_sizes <- fit_ml_sizes(sizes, quick)
  times <- lapply(ml_sizes$times, fit_ml_times)
  tests <- fit_ml_tests_times(ml_sizes$tests)
  club <- fit_ml_club_times(ml_sizes$club)
  list(tab = do.call(rbind, c(unlist(lapply(times, `[[`, "rows"), recursive = FALSE), list(tests$row),
                              lapply(club, `[[`, "row"))),
       checks = lapply(times, `[[`, "check"), tests = tests$value,
       club = lapply(club, `[[`, "value"), sizes = ml_sizes)
}

fit_ml_targets <- function(ml, memory, sizes) {
  tab <- ml$tab
  time_of <- function(what, n) {
    i <- which(tab$what %in% what & tab$n == n)
    if (length(i) && any(!is.na(tab$seconds[i]))) min(tab$seconds[i], na.rm = TRUE) else NA_real_
  }
  fastest_of <- function(what, n) {
    i <- which(tab$what %in% what & tab$n == n & !is.na(tab$seconds))
    if (length(i)) tab$what[i[which.min(tab$seconds[i])]] else NA_character_
  }
  ours <- "logit_ml(cluster = ~ g, type = \"CR1\") + vcov()"
  fixest <- sprintf("fixest::feglm(family = binomial, cluster = ~ g) + vcov(), nthreads = %d", fit_ml_threads)
  fastglm <- sprintf("fastglm(family = binomial(), method = %d), given X", 0:3)
  targets <- list()
  for (n in ml$sizes$times) {
    faster_fixest <- fastest_of(fixest, n)
    fastest_glm <- fastest_of(fastglm, n)
    targets <- c(targets, list(
      fit_ratio_row(sprintf("logit_ml() + CR1 vs glm(binomial) + sandwich::vcovCL(), n = %s, G = 1e3", fmt_n(n)), 8,
                    time_of("glm(family = binomial) + sandwich::vcovCL(cluster = ~ g)", n), time_of(ours, n),
                    "both from a formula and their own start; glm at its default epsilon = 1e-8"),
      fit_ratio_row(sprintf("logit_ml() + CR1 vs fixest::feglm(binomial) + vcov(), n = %s, G = 1e3", fmt_n(n)), 2,
                    time_of(fixest, n), time_of(ours, n),
                    sprintf("fixest at the faster of nthreads = %s: %s", paste(fit_ml_threads, collapse = " and "),
                            if (is.na(faster_fixest)) "-" else sub("^.*, ", "", faster_fixest))),
      fit_ratio_row(sprintf("logit_ml.fit() vs fastglm's fastest method (binomial), n = %s, p = 10", fmt_n(n)), 1,
                    time_of(fastglm, n), time_of("logit_ml.fit(X, y), given X", n),
                    sprintf("both given X, from their own start; fastest: %s",
                            if (is.na(fastest_glm)) "-" else sub("^.*(method = [0-9]+).*$", "\\1", fastest_glm)))))
  }
  n <- ml$sizes$tests
  targets <- c(targets, list(fit_ratio_row(
    sprintf("logit_ml() + robust_coef_test() vs glm(binomial) + clubSandwich::coef_test(), n = %s, G = 1e3", fmt_n(n)),
    30, time_of("glm(family = binomial) + clubSandwich::coef_test(vcov = \"CR2\", test = \"Satterthwaite\")", n),
    time_of("logit_ml(cluster = ~ g) + robust_coef_test() (CR2, Satterthwaite df)", n),
    "CR2, Satterthwaite df; clubSandwich once in a child process")))
  if (!is.null(memory$logit_ml)) {
    m <- memory$logit_ml
    targets <- c(targets, list(fit_at_most_row(
      sprintf("memory added by logit_ml() vs the design matrix, n = %s", fmt_n(sizes$main)), 3,
      (m$peak - m$before) / 1e9, m$design / 1e9, "peak resident memory in a child process", "GB")))
  }
  do.call(rbind, targets)
}

fit_ml_report <- function(ml, sizes) {
  tab <- ml$tab
  times_md <- data.frame(call = tab$what, n = fmt_n(tab$n), `time (ms)` = ms(tab$seconds), runs = tab$runs,
                         note = tab$note, check.names = FALSE)
  get <- function(ch, name) if (is.null(ch[[name]])) NA_real_ else ch[[name]]
  checks_md <- do.call(rbind, lapply(ml$checks, function(ch) {
    rows <- c(`glm(binomial) coefficients` = get(ch, "glm_coef"),
              `sandwich::vcovCL() vs vcov(logit_ml(type = "CR1"))` = get(ch, "glm_vcov"))
    for (k in fit_ml_threads) {
      rows[[sprintf("fixest coefficients, nthreads = %d", k)]] <- get(ch, sprintf("fixest%d_coef", k))
      rows[[sprintf("fixest vcov() vs vcov(logit_ml(type = \"CR1\")), nthreads = %d", k)]] <-
        get(ch, sprintf("fixest%d_vcov", k))
    }
    rows[[sprintf("fixest coefficients at nthreads = %d vs at %d", fit_ml_threads[2], fit_ml_threads[1])]] <-
      get(ch, "fixest_threads_coef")
    for (method in 0:3) {
      rows[[sprintf("fastglm(method = %d) coefficients vs logit_ml.fit()'s", method)]] <-
        get(ch, sprintf("fastglm%d_coef", method))
    }
    data.frame(n = fmt_n(ch$n), compared = names(rows), `max relative difference` = sci(unname(rows)),
               check.names = FALSE)
  }))
  threads <- vapply(ml$checks, function(ch) {
    if (is.null(ch$fixest_threads_identical)) sprintf("n = %s: fixest not run", fmt_n(ch$n))
    else sprintf("n = %s: %s", fmt_n(ch$n), if (ch$fixest_threads_identical) "identical" else "not identical")
  }, "")
  club_lines <- unlist(Map(function(n, v) {
    if (is.null(v) || is.null(ml$tests)) return(character())
    if (n != ml$sizes$tests) return(character())
    sprintf(paste0("- n = %s: clubSandwich's standard errors differ from robust_coef_test()'s by %s relative ",
                   "(it takes its bread from the working weights glm() stores, which lag one iteration behind ",
                   "the fitted values: see ?robust_coef_test), its Satterthwaite degrees of freedom by %s."),
            fmt_n(n), sci(rel_diff(v$se, ml$tests$se)), sci(max(abs(v$df - ml$tests$df) / abs(ml$tests$df))))
  }, ml$sizes$club, ml$club))
  small_sample <- (ml$sizes$times - 1) / (ml$sizes$times - fit_p) - 1
  c("## Maximum likelihood: logit_ml()", "",
    sprintf(paste0("The data above without prior weights (an intercept and %d normal columns, a 0/1 outcome, G = %d ",
                   "clusters drawn uniformly), at n = %s. Every fit starts from its own default and stops at its ",
                   "own default tolerance: logit_ml() at tol = 1e-10, glm() at epsilon = 1e-8, fixest's feglm() ",
                   "at glm.tol = 1e-8, fastglm at tol = 1e-8. The fits from a formula with their clustered ",
                   "covariance run in rounds, each once in turn after a warm-up round, and so do the fits given ",
                   "the design matrix; `CPU x elapsed` in the notes is the CPU time of the process (user and ",
                   "system) over the elapsed time, above 1 where a method used several threads. ",
                   "robust_coef_test() is timed in 5 rounds at n = %s; clubSandwich runs once in a child process ",
                   "limited to %d s and %.0f GB of address space, after loading its namespace. The memory that ",
                   "logit_ml() and glm(family = binomial) add is in the memory table above (logit_ml, ",
                   "glm_binomial)."),
            fit_p - 1L, fit_G, paste(fmt_n(ml$sizes$times), collapse = " and "), fmt_n(ml$sizes$tests),
            fit_peer_seconds, fit_peer_memory_kb / 1e6), "",
    md_table(times_md), "",
    paste0("Differences from logit_ml()'s results: max abs(difference) / max abs(logit_ml's), coefficients ",
           "against logit_ml()'s (those of fastglm against logit_ml.fit()'s) and covariances against ",
           "vcov(logit_ml(cluster = ~ g, type = \"CR1\")). sandwich::vcovCL() is CR1 as fitted here; fixest's ",
           "clustered vcov() also has its default small-sample factor (n - 1)/(n - K), which is 1 + ",
           paste(sprintf("%s at n = %s", sci(small_sample), fmt_n(ml$sizes$times)), collapse = " and "), "."), "",
    md_table(checks_md), "",
    paste0("fixest's coefficients at nthreads = ", fit_ml_threads[2], " against nthreads = ", fit_ml_threads[1],
           ", bit for bit: ", paste(threads, collapse = "; "), "."), "",
    club_lines, if (length(club_lines)) "")
}
