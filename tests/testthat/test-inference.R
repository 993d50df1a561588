# robust_coef_test() and robust_wald_test(): against clubSandwich on real
# and simulated data, against the definition with n_g x n_g matrices
# (helper-inference.R), and against the package's own covariances.

cases <- inference_cases()

# clubSandwich's types and the package's type and cadjust that give them.
peer_types <- list(CR2 = list(type = "CR2", cadjust = NULL), CR3 = list(type = "CR3", cadjust = NULL),
                   CR0 = list(type = "HC0", cadjust = FALSE), CR1 = list(type = "HC0", cadjust = NULL),
                   CR1S = list(type = "HC1", cadjust = NULL))
wald_names <- c(HTZ = "HTZ", "naive-F" = "Naive-F", "chi-squared" = "chi-sq")

test_that("coefficient tests, contrasts and Wald tests agree with clubSandwich for CR0-CR3", {
  skip_if_not_installed("clubSandwich")
  for (name in names(cases)) {
    cs <- cases[[name]]
    for (kind in c("none", "clusters", "zeros")) {
      w <- inference_weights(cs$data, cs$cluster, kind)
      fit <- fit_fixed_point(cs$formula, cs$data, w)
      # clubSandwich cannot take rows of weight zero; ours ignore them
      kept <- if (is.null(w)) rep(TRUE, nrow(cs$data)) else w > 0
      fit_kept <- if (all(kept)) fit else fit_fixed_point(cs$formula, cs$data[kept, ], w[kept])
      g <- cs$data[[all.vars(cs$cluster)]][kept]
      p <- length(coef(fit))
      K <- rbind(first = c(0, 1, -1, rep(0, p - 3)), second = c(1, rep(0.5, p - 1)))
      for (peer in names(peer_types)) {
        if (kind != "none" && peer %in% c("CR1", "CR1S")) next  # the same dfs as CR0
        ty <- peer_types[[peer]]
        label <- sprintf("%s, weights %s, %s", name, kind, peer)
        ref <- club_results(fit_kept, g, peer, K, diag(p)[2:3, ])
        for (test in c("satterthwaite", "naive-t", "z")) {
          ours <- robust_coef_test(fit, cluster = cs$cluster, type = ty$type, cadjust = ty$cadjust,
                                   test = test)
          suffix <- c(satterthwaite = "Satt", "naive-t" = "t", z = "z")[[test]]
          expect_lt(max_rel(ours$se, ref$coef$SE), 1e-8, label = label)
          expect_lt(max_rel(ours$statistic, ref$coef$tstat), 1e-8, label = label)
          expect_lt(max_rel(ours$df, ref$coef[[paste0("df_", suffix)]]), 1e-8, label = paste(label, test))
          expect_lt(max_rel(ours$p_value, ref$coef[[paste0("p_", suffix)]]), 1e-7, label = paste(label, test))
        }
        ours <- robust_coef_test(fit, cluster = cs$cluster, type = ty$type, cadjust = ty$cadjust,
                                 contrasts = K)
        expect_identical(rownames(ours), c("first", "second"))
        expect_lt(max_rel(ours$estimate, ref$contrast$Est), 1e-8, label = label)
        expect_lt(max_rel(ours$se, ref$contrast$SE), 1e-8, label = label)
        expect_lt(max_rel(ours$df, ref$contrast$df), 1e-8, label = label)
        expect_lt(max_rel(ours$p_value, ref$contrast$p_val), 1e-7, label = label)
        expect_lt(max_rel(c(ours$conf_low, ours$conf_high), c(ref$contrast$CI_L, ref$contrast$CI_U)),
                  1e-8, label = label)
        for (test in names(wald_names)) {
          ours <- robust_wald_test(fit, 2:3, cluster = cs$cluster, type = ty$type,
                                   cadjust = ty$cadjust, test = test)
          r <- ref$wald[ref$wald$test == wald_names[[test]], ]
          expect_lt(max_rel(ours$statistic, r$Fstat), 1e-8, label = paste(label, test))
          expect_lt(max_rel(ours$df2, r$df_denom), 1e-8, label = paste(label, test))
          expect_lt(max_rel(ours$p_value, r$p_val), 1e-7, label = paste(label, test))
        }
      }
      # all slopes at once, by name
      ours <- robust_wald_test(fit, names(coef(fit))[-1], cluster = cs$cluster)
      V <- clubSandwich::vcovCR(fit_kept, cluster = g, type = "CR2")
      r <- clubSandwich::Wald_test(fit_kept, constraints = clubSandwich::constrain_zero(2:p),
                                   vcov = V, test = "HTZ")
      expect_lt(max_rel(c(ours$statistic, ours$df2), c(r$Fstat, r$df_denom)), 1e-8, label = name)
      expect_lt(max_rel(ours$p_value, r$p_val), 1e-7, label = name)
    }
  }
})

test_that("without a cluster, the tests are clubSandwich's with every row its own cluster", {
  skip_if_not_installed("clubSandwich")
  for (name in c("bacteria", "simulated")[c("bacteria", "simulated") %in% names(cases)]) {
    cs <- cases[[name]]
    fit <- fit_fixed_point(cs$formula, cs$data, inference_weights(cs$data, cs$cluster, "rows"))
    n <- nobs(fit)
    for (peer in c("CR2", "CR3", "CR0")) {
      type <- c(CR2 = "HC2", CR3 = "HC3", CR0 = "HC0")[[peer]]
      V <- clubSandwich::vcovCR(fit, cluster = seq_len(n), type = peer)
      ref <- clubSandwich::coef_test(fit, vcov = V, test = "Satterthwaite")
      ours <- robust_coef_test(fit, type = type)
      expect_lt(max_rel(c(ours$se, ours$df), c(ref$SE, ref$df_Satt)), 1e-8, label = paste(name, peer))
      expect_lt(max_rel(ours$p_value, ref$p_Satt), 1e-7, label = paste(name, peer))
      wt <- robust_wald_test(fit, 2:3, type = type)
      r <- clubSandwich::Wald_test(fit, constraints = clubSandwich::constrain_zero(2:3), vcov = V,
                                   test = "HTZ")
      expect_lt(max_rel(c(wt$statistic, wt$df2, wt$p_value), c(r$Fstat, r$df_denom, r$p_val)), 1e-7,
                label = paste(name, peer))
      # the same computation as a cluster of one row each
      per_row <- robust_coef_test(fit, cluster = seq_len(n), type = type,
                                  cadjust = FALSE)
      expect_identical(per_row$df, ours$df)
      expect_identical(robust_wald_test(fit, 2:3, cluster = seq_len(n), type = type, cadjust = FALSE)$df2,
                       wt$df2)
    }
    # naive-t: every row its own cluster
    expect_identical(robust_coef_test(fit, test = "naive-t")$df, rep(n - 1, length(coef(fit))))
  }
})

test_that("with weights varying within clusters CR2 is the symmetric form, not clubSandwich's", {
  skip_if_not_installed("clubSandwich")
  for (name in c("bacteria", "simulated")[c("bacteria", "simulated") %in% names(cases)]) {
    cs <- cases[[name]]
    w <- inference_weights(cs$data, cs$cluster, "rows")
    fit <- fit_fixed_point(cs$formula, cs$data, w)
    g <- cs$data[[all.vars(cs$cluster)]]
    ours <- robust_coef_test(fit, cluster = cs$cluster)
    wt <- robust_wald_test(fit, 2:3, cluster = cs$cluster)
    # clubSandwich on the linearised regression, its rows scaled by sqrt(w):
    # unweighted, its CR2 is the symmetric one
    mu <- fitted(fit)
    A <- model.matrix(fit) * (mu * (1 - mu)) * sqrt(w)
    e <- (fit$y - mu) * sqrt(w)
    linear <- lm(e ~ 0 + A)
    V <- clubSandwich::vcovCR(linear, cluster = g, type = "CR2")
    ref <- clubSandwich::coef_test(linear, vcov = V, test = "Satterthwaite")
    expect_lt(max_rel(c(ours$se, ours$df), c(ref$SE, ref$df_Satt)), 1e-8, label = name)
    r <- clubSandwich::Wald_test(linear, constraints = clubSandwich::constrain_zero(2:3), vcov = V,
                                 test = "HTZ", null_constant = -coef(fit)[2:3])
    expect_lt(max_rel(c(wt$statistic, wt$df2), c(r$Fstat, r$df_denom)), 1e-8, label = name)
    # clubSandwich's own CR2 of the weighted fit differs by a fraction of a
    # percent (see ?robust_coef_test); its CR0 and CR3 are the same
    own <- clubSandwich::coef_test(fit, vcov = clubSandwich::vcovCR(fit, cluster = g, type = "CR2"),
                                   test = "Satterthwaite")
    expect_gt(max_rel(ours$se, own$SE), 5e-4)
    expect_lt(max_rel(ours$se, own$SE), 0.02)
    for (peer in c("CR0", "CR3")) {
      own <- clubSandwich::coef_test(fit, vcov = clubSandwich::vcovCR(fit, cluster = g, type = peer),
                                     test = "Satterthwaite")
      ours <- robust_coef_test(fit, cluster = cs$cluster, type = c(CR0 = "HC0", CR3 = "CR3")[[peer]],
                               cadjust = FALSE)
      expect_lt(max_rel(c(ours$se, ours$df), c(own$SE, own$df_Satt)), 1e-8, label = paste(name, peer))
    }
  }
})

test_that("degrees of freedom follow their definition with n_g x n_g matrices, however clusters are summed", {
  # p = 30 makes chunks of about 500 rows for the clusters' sums: with 300
  # clusters they are summed in order of cluster, across chunk boundaries,
  # with 20 in one pass over the rows. Weights vary within clusters, some
  # are zero, and some clusters have one row.
  wc <- weighted_contrast_case(seed = 11)
  sim <- wc$sim
  fit <- wc$fit
  contrasts <- wc$contrasts
  for (G in c(20, 300)) {
    g <- sample.int(G, wc$n, replace = TRUE)
    g[1:5] <- G + 1:5  # clusters of one row
    for (type in c("CR2", "CR3", "HC0")) {
      power <- c(CR2 = -1 / 2, CR3 = -1, HC0 = 0)[[type]]
      label <- sprintf("G = %d, %s", G, type)
      ours <- robust_coef_test(fit, cluster = g, type = type, contrasts = contrasts)
      expect_lt(max_rel(ours$df, direct_df(sim$X, fitted(fit), sim$w, g, contrasts, power)), 1e-10,
                label = label)
      for (q in c(1, 3)) {
        C <- contrasts[seq_len(q), , drop = FALSE]
        nu <- robust_wald_test(fit, C, cluster = g, type = type)$df2 + q - 1
        expect_lt(max_rel(nu, direct_df(sim$X, fitted(fit), sim$w, g, C, power, joint = TRUE)), 1e-10,
                  label = paste(label, "q =", q))
      }
    }
  }
})

test_that("rows alone in their cluster, over several chunks of rows, follow the rank-one form", {
  # 10000 rows at p = 30 take three chunks for the coefficients' degrees of
  # freedom and twelve for an HTZ test of ten constraints
  set.seed(12)
  n <- 10000
  p <- 30
  sim <- simulated_weighted_fit(n = n, p = p)
  fit <- sim$fit
  C <- diag(p)[2:11, ]
  for (type in c("HC2", "HC3", "HC0")) {
    power <- c(HC2 = -1 / 2, HC3 = -1, HC0 = 0)[[type]]
    expect_lt(max_rel(robust_coef_test(fit, type = type)$df,
                      rows_alone_df(sim$X, fitted(fit), sim$w, diag(p), power)), 1e-10, label = type)
    expect_lt(max_rel(robust_wald_test(fit, C, type = type)$df2 + 9,
                      rows_alone_df(sim$X, fitted(fit), sim$w, C, power, joint = TRUE)), 1e-10, label = type)
  }
  # half the rows in clusters of several rows, half alone, as the
  # definition has it
  g <- c(rep(seq_len(n / 8), each = 4), n + seq_len(n / 2))
  # (on 1200 rows: the definition needs a G x G matrix)
  fit_small <- glm(y ~ . - w, family = gaussian(link = "logit"), data = sim$data[c(1:600, 5001:5600), ],
                   weights = w, start = rep(0, p), control = glm.control(epsilon = 1e-10, maxit = 100))
  g_small <- g[c(1:600, 5001:5600)]
  ours <- robust_wald_test(fit_small, C[1:3, ], cluster = g_small)$df2 + 2
  expect_lt(max_rel(ours, direct_df(model.matrix(fit_small), fitted(fit_small), fit_small$prior.weights,
                                    g_small, C[1:3, ], -1 / 2, joint = TRUE)), 1e-10)
})

test_that("a covariance kept by vcov_small_sample() gives the tests their own bits", {
  # clusters summed in one pass over the rows (G = 20) and in order of
  # cluster (G = 300, p = 30), some of one row; weights with zeros
  wc <- weighted_contrast_case(seed = 13)
  fit <- wc$fit
  contrasts <- wc$contrasts
  C <- contrasts[2:4, ]
  grid <- list(list(G = 20, type = "CR2", cadjust = NULL), list(G = 300, type = "CR2", cadjust = NULL),
               list(G = 300, type = "CR3", cadjust = NULL), list(G = 20, type = "HC0", cadjust = NULL),
               list(G = 20, type = "HC1", cadjust = FALSE), list(G = 300, type = "CR2", cadjust = TRUE),
               list(G = NA, type = "HC2", cadjust = NULL), list(G = NA, type = "HC3", cadjust = NULL))
  for (case in grid) {
    g <- if (is.na(case$G)) NULL else c(sample.int(case$G, wc$n - 5, replace = TRUE), case$G + 1:5)
    label <- sprintf("G = %s, %s, cadjust = %s", case$G, case$type, format(case$cadjust))
    V <- vcov_small_sample(fit, cluster = g, type = case$type, cadjust = case$cadjust)
    plain <- if (is.null(g)) vcov_hc(fit, type = case$type)
             else vcov_cl(fit, cluster = g, type = case$type, cadjust = case$cadjust)
    expect_identical(as.matrix(V), plain, label = label)
    direct <- function(f, ...) f(fit, ..., cluster = g, type = case$type, cadjust = case$cadjust)
    for (test in c("satterthwaite", "naive-t", "z")) {
      expect_identical(robust_coef_test(fit, contrasts = contrasts, test = test, vcov = V),
                       direct(robust_coef_test, contrasts = contrasts, test = test), label = label)
    }
    for (test in c("HTZ", "naive-F", "chi-squared")) {
      expect_identical(robust_wald_test(fit, C, test = test, vcov = V), direct(robust_wald_test, C, test = test),
                       label = label)
    }
  }
  # a logit_ls fit's stored clusters and CR2 are the kept covariance's by default
  skip_if_not_installed("MASS")
  b <- MASS::bacteria
  b$infected <- b$y == "y"
  ls_fit <- logit_ls(infected ~ trt + week, data = b, cluster = ~ ID)
  V <- vcov_small_sample(ls_fit)
  expect_identical(robust_coef_test(ls_fit, vcov = V), robust_coef_test(ls_fit))
  expect_identical(robust_wald_test(ls_fit, 2:3, vcov = V), robust_wald_test(ls_fit, 2:3))
  expect_output(print(V), "CR2 covariance \\(50 clusters\\), kept for robust_coef_test\\(\\) and robust_wald_test\\(\\)")
  if (requireNamespace("lmtest", quietly = TRUE)) {
    expect_identical(unname(lmtest::coeftest(ls_fit, vcov = V)[, 2]), robust_coef_test(ls_fit)$se)
  }
})

test_that("standard errors are vcov_cl()'s and vcov_hc()'s bits; cadjust and HC1 leave the dfs", {
  skip_if_not_installed("MASS")
  cs <- cases$bacteria
  fit <- fit_fixed_point(cs$formula, cs$data, inference_weights(cs$data, cs$cluster, "zeros"))
  G <- length(unique(cs$data$ID[fit$prior.weights > 0]))
  se_cl <- function(...) unname(sqrt(diag(vcov_cl(fit, cluster = ~ ID, ...))))
  grid <- expand.grid(type = c("HC0", "HC1", "CR2", "CR3"), cadjust = c(TRUE, FALSE),
                      stringsAsFactors = FALSE)
  df <- list()
  for (i in seq_len(nrow(grid))) {
    type <- grid$type[i]
    cadjust <- grid$cadjust[i]
    res <- robust_coef_test(fit, cluster = ~ ID, type = type, cadjust = cadjust)
    expect_identical(res$se, se_cl(type = type, cadjust = cadjust))
    expect_identical(attr(res, "clusters"), G)
    df[[paste(type, cadjust)]] <- res$df
  }
  for (type in c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5")) {
    test <- if (type %in% c("HC4", "HC5")) "z" else "satterthwaite"
    expect_identical(robust_coef_test(fit, type = type, test = test)$se,
                     unname(sqrt(diag(vcov_hc(fit, type = type)))))
  }
  # a constant factor of the covariance leaves the degrees of freedom
  expect_identical(df[["CR2 TRUE"]], df[["CR2 FALSE"]])
  expect_identical(df[["CR3 TRUE"]], df[["CR3 FALSE"]])
  for (v in df[c("HC0 FALSE", "HC1 TRUE", "HC1 FALSE")]) expect_identical(v, df[["HC0 TRUE"]])
  expect_equal(robust_coef_test(fit, cluster = ~ ID, cadjust = TRUE)$se,
               robust_coef_test(fit, cluster = ~ ID)$se * sqrt(G / (G - 1)), tolerance = 1e-14)
  # but changes the statistic of the Wald test, not its df
  a <- robust_wald_test(fit, 2:3, cluster = ~ ID)
  b <- robust_wald_test(fit, 2:3, cluster = ~ ID, cadjust = TRUE)
  expect_identical(a$df2, b$df2)
  expect_equal(b$statistic, a$statistic * (G - 1) / G, tolerance = 1e-13)
  expect_identical(robust_coef_test(fit, cluster = ~ ID, type = "CR2"),
                   robust_coef_test(fit, cluster = ~ ID, type = "HC2"))
  expect_identical(robust_coef_test(fit, cluster = ~ ID), robust_coef_test(fit, cluster = ~ ID, type = "CR2"))
  expect_identical(robust_coef_test(fit), robust_coef_test(fit, type = "HC2"))
})

test_that("naive-t, z and chi-squared, and several clustering variables", {
  skip_if_not_installed("MASS")
  cs <- cases$bacteria
  fit <- fit_fixed_point(cs$formula, cs$data)
  two <- robust_coef_test(fit, cluster = ~ ID + week, type = "HC1", test = "naive-t")
  expect_identical(two$se, unname(sqrt(diag(vcov_cl(fit, cluster = ~ ID + week, type = "HC1")))))
  expect_identical(two$df, rep(min(length(unique(cs$data$ID)), length(unique(cs$data$week))) - 1, 4))
  expect_identical(attr(two, "clusters"), c(50L, 5L))
  z <- robust_coef_test(fit, cluster = ~ ID + week, type = "CR2", test = "z", level = 0.9)
  expect_identical(z$df, rep(Inf, 4))
  expect_equal(z$conf_high - z$estimate, qnorm(0.95) * z$se, tolerance = 1e-14)
  expect_equal(z$p_value, 2 * pnorm(-abs(z$estimate / z$se)), tolerance = 1e-14)
  chi <- robust_wald_test(fit, 2:4, cluster = ~ ID + week, type = "CR2", test = "chi-squared")
  V <- vcov_cl(fit, cluster = ~ ID + week, type = "CR2")[2:4, 2:4]
  Q <- drop(coef(fit)[2:4] %*% solve(V, coef(fit)[2:4]))
  expect_equal(c(chi$statistic, chi$df1, chi$df2), c(Q / 3, 3, Inf), tolerance = 1e-12)
  expect_equal(chi$p_value, pchisq(Q, 3, lower.tail = FALSE), tolerance = 1e-12)
  expect_identical(robust_wald_test(fit, 2:4, cluster = ~ ID + week, test = "naive-F")$df2, 4)
})

test_that("HTZ without enough clusters for its constraints gives no p-value, as clubSandwich", {
  skip_if_not_installed("clubSandwich")
  cs <- cases$simulated
  d <- cs$data[cs$data$g %in% unique(cs$data$g)[5:7], ]  # three clusters
  fit <- fit_fixed_point(y ~ x + f, d)
  ours <- robust_wald_test(fit, 2:4, cluster = ~ g)
  V <- clubSandwich::vcovCR(fit, cluster = d$g, type = "CR2")
  r <- clubSandwich::Wald_test(fit, constraints = clubSandwich::constrain_zero(2:4), vcov = V, test = "HTZ")
  expect_lt(ours$df2, 0)
  expect_lt(max_rel(ours$df2, r$df_denom), 1e-8)
  expect_identical(ours$statistic, 0)
  expect_true(is.na(ours$p_value) && is.na(r$p_val))
})

test_that("the tests give the same bits on every instruction-set path", {
  skip_on_cran()
  expect_same_bits_on_every_path(c(
    "library(Quorvantis)",
    "set.seed(5); n <- 3000; d <- data.frame(x = rnorm(n), z = rnorm(n), g = sample.int(40, n, TRUE))",
    "d$y <- as.numeric(runif(n) < plogis(0.3 + d$x - d$z)); d$w <- runif(n, 0.5, 2); d$g[1:3] <- 41:43",
    "fit <- glm(y ~ x + z, family = gaussian(link = 'logit'), data = d, weights = w, start = c(0, 0, 0))",
    "res <- list(robust_coef_test(fit, cluster = ~ g), robust_coef_test(fit, cluster = ~ g, type = 'HC0'),",
    "  robust_coef_test(fit, type = 'HC3', contrasts = rbind(c(0, 1, 1))),",
    "  robust_wald_test(fit, 2:3, cluster = ~ g), robust_wald_test(fit, c('x', 'z')),",
    "  robust_wald_test(fit, 2:3, vcov = vcov_small_sample(fit, cluster = ~ g)))"))
})

test_that("errors name the problem", {
  skip_if_not_installed("MASS")
  cs <- cases$bacteria
  fit <- fit_fixed_point(cs$formula, cs$data)
  b <- cs$data
  b$only <- as.numeric(b$ID == b$ID[1])  # a dummy of one cluster
  b$week2 <- 2 * b$week
  aliased <- glm(yes ~ trt + week + week2, family = gaussian(link = "logit"), data = b,
                 start = c(coef(fit), 0), control = glm.control(epsilon = 1e-12))
  dummy <- fit_fixed_point(yes ~ trt + week + only, b)
  cases <- list(
    list(quote(robust_wald_test(fit, c("trtdrug", "weeks"), cluster = ~ ID)), "unknown_coefficient",
         "Unknown coefficient\\(s\\) in constraints: 'weeks'. The coefficients are '\\(Intercept\\)', 'trtdrug', 'trtdrug\\+' and 'week'"),
    list(quote(robust_wald_test(aliased, "week2")), "unknown_coefficient", "'week2' aliased, NA in coef"),
    list(quote(robust_coef_test(fit, contrasts = cbind(a = 1, trtdrug = 1, week = 1, b = 0))),
         "unknown_coefficient", "in the columns of contrasts: 'a' and 'b'"),
    list(quote(robust_wald_test(fit, diag(5)[2:3, ])), "bad_constraints",
         "one column per non-aliased coefficient: 4 .*got 5 column"),
    list(quote(robust_wald_test(aliased, diag(5)[2:3, ])), "bad_constraints",
         "coefficient: 4 .*'week2' aliased \\(NA in coef\\(\\)\\) and not counted; got 5"),
    list(quote(robust_coef_test(fit, contrasts = c(0, 1, 1))), "bad_constraints", "one column per non-aliased coefficient: 4"),
    list(quote(robust_wald_test(fit, rbind(c(0, 1, 0, 0), c(0, 2, 0, 0)), cluster = ~ ID)), "bad_constraints",
         "rank 1 but 2 rows"),
    list(quote(robust_wald_test(fit, c(2, 2))), "bad_constraints", "'trtdrug' more than once"),
    list(quote(robust_wald_test(fit, 5)), "bad_constraints", "whole numbers from 1 to 4"),
    list(quote(robust_wald_test(fit)), "bad_constraints", "needs constraints"),
    list(quote(robust_coef_test(fit, contrasts = rbind(a = c(0, 1, 0, 0), b = 0))), "bad_constraints",
         "all zero \\('b'\\)"),
    list(quote(robust_coef_test(fit, cluster = rep(1, 220), type = "HC0")), "single_cluster",
         "at least two clusters; all rows of non-zero weight are in one cluster of 'cluster'"),
    list(quote(robust_wald_test(fit, 2:3, cluster = rep(1, 220), test = "naive-F")), "single_cluster", "one cluster"),
    list(quote(robust_coef_test(fit, type = "HC4")), "test_type", "not defined for type HC4.*test = \"naive-t\" or \"z\""),
    list(quote(robust_wald_test(fit, 2:3, type = "HC5")), "test_type", "\"naive-F\" or \"chi-squared\" with HC5"),
    list(quote(robust_coef_test(fit, cluster = ~ ID + week)), "test_type", "one clustering variable; got 2 \\('ID' and 'week'\\)"),
    list(quote(robust_coef_test(fit, cluster = ~ ID, type = "HC4", test = "z")), "bad_input", "HC4 has no cluster-robust form"),
    list(quote(robust_coef_test(fit, test = "t")), "bad_input", "'satterthwaite', 'naive-t' and 'z'; got 't'"),
    list(quote(robust_coef_test(fit, level = 95)), "bad_input", "between 0 and 1"),
    list(quote(robust_coef_test(dummy, cluster = ~ ID)), "leverage", "CR2 is undefined for clusters of leverage 1: cluster\\(s\\) ID = X01"),
    # two clusters cannot carry three constraints
    list(quote(robust_wald_test(fit, 2:4, cluster = rep(1:2, 110), type = "HC0")), "bad_constraints",
         "covariance of the 3 constraint\\(s\\) is not positive definite \\(HC0, 2 clusters\\)"),
    # a kept covariance: its own fit, and nothing it already fixes
    list(quote(robust_coef_test(dummy, vcov = kept)), "bad_input", "from another fit"),
    list(quote(robust_wald_test(fit, 2:3, type = "CR2", vcov = kept)), "bad_input",
         "vcov already fixes 'type'; give either vcov or 'type', not both"),
    list(quote(robust_coef_test(fit, cluster = ~ ID, cadjust = TRUE, vcov = kept)), "bad_input",
         "fixes 'cluster' and 'cadjust'"),
    list(quote(robust_coef_test(fit, vcov = vcov_cl(fit, cluster = ~ ID))), "bad_input",
         "kept for the tests by vcov_small_sample\\(\\); got a plain matrix"),
    list(quote(vcov_small_sample(fit, type = "HC4")), "test_type",
         "small-sample degrees of freedom are not defined for type HC4"),
    list(quote(vcov_small_sample(fit, cluster = ~ ID + week)), "test_type", "one clustering variable; got 2"),
    list(quote(vcov_small_sample(fit, cluster = rep(1, 220))), "single_cluster", "at least two clusters")
  )
  kept <- vcov_small_sample(fit, cluster = ~ ID)
  for (case in cases) {
    label <- deparse(case[[1]], width.cutoff = 500L)[1]
    err <- expect_error(eval(case[[1]]), class = paste0("quorvantis_", case[[2]]), label = label)
    expect_match(conditionMessage(err), case[[3]], label = label)
  }
  # the tests that need no degrees of freedom work where they are refused
  expect_true(all(is.finite(robust_coef_test(fit, type = "HC4", test = "z")$p_value)))
})

test_that("robust_table() adds CR2's degrees of freedom and p-values to the cluster column", {
  skip_if_not_installed("MASS")
  cs <- cases$bacteria
  fit <- fit_fixed_point(cs$formula, cs$data, inference_weights(cs$data, cs$cluster, "clusters"))
  for (cadjust in list(NULL, TRUE)) {
    tab <- robust_table(fit, cluster = ~ ID, type = "CR2", cadjust = cadjust)
    ct <- robust_coef_test(fit, cluster = ~ ID, cadjust = cadjust)
    expect_identical(names(tab), c("estimate", "se_model", "se_hc", "se_cluster", "df_cluster", "p_cluster"))
    expect_identical(tab$se_cluster,
                     unname(sqrt(diag(vcov_cl(fit, cluster = ~ ID, type = "CR2", cadjust = cadjust)))))
    expect_identical(tab$df_cluster, ct$df)
    expect_identical(tab$p_cluster, ct$p_value)
  }
  expect_identical(names(robust_table(fit, cluster = ~ ID, type = "CR3")),
                   c("estimate", "se_model", "se_hc", "se_cluster"))
  expect_identical(names(robust_table(fit, cluster = ~ ID + week, type = "CR2")),
                   c("estimate", "se_model", "se_hc", "se_cluster"))
  expect_identical(names(robust_table(fit, type = "HC2")), c("estimate", "se_model", "se_hc"))
})

test_that("nls fits and fits with aliased coefficients", {
  skip_if_not_installed("MASS")
  b <- cases$bacteria$data
  fit <- fit_fixed_point(yes ~ week + trt, b)
  fit_nls <- nls(yes ~ plogis(a + c * week + d1 * (trt == "drug") + d2 * (trt == "drug+")), data = b,
                 start = list(a = 0, c = 0, d1 = 0, d2 = 0),
                 control = nls.control(tol = 1e-10, maxiter = 200, nDcentral = TRUE))
  a <- robust_coef_test(fit, cluster = ~ ID)
  n <- robust_coef_test(fit_nls, cluster = ~ ID)
  expect_identical(rownames(n), c("a", "c", "d1", "d2"))
  expect_equal(as.matrix(n), as.matrix(a), tolerance = 1e-6, ignore_attr = TRUE)
  expect_equal(robust_wald_test(fit_nls, c("d1", "d2"), cluster = ~ ID)$p_value,
               robust_wald_test(fit, 3:4, cluster = ~ ID)$p_value, tolerance = 1e-6)
  b$week2 <- 2 * b$week
  aliased <- glm(yes ~ week + week2 + trt, family = gaussian(link = "logit"), data = b,
                 start = append(coef(fit), 0, 2), control = glm.control(epsilon = 1e-12))
  expect_true(aliased$converged)
  res <- robust_coef_test(aliased, cluster = ~ ID)
  expect_identical(rownames(res), c("(Intercept)", "week", "trtdrug", "trtdrug+"))
  expect_equal(res$df, a$df, tolerance = 1e-6)
  # positions count the non-aliased coefficients; matrices may name their columns
  expect_identical(robust_wald_test(aliased, 3:4, cluster = ~ ID),
                   robust_wald_test(aliased, c("trtdrug", "trtdrug+"), cluster = ~ ID))
  C <- rbind(drugs = c(`trtdrug+` = 1, week = 0, trtdrug = -1, `(Intercept)` = 0))
  expect_identical(robust_coef_test(aliased, cluster = ~ ID, contrasts = C)$df,
                   robust_coef_test(aliased, cluster = ~ ID, contrasts = rbind(drugs = c(0, 0, -1, 1)))$df)
})

test_that("the printed tables say what was computed", {
  skip_if_not_installed("MASS")
  fit <- fit_fixed_point(cases$bacteria$formula, cases$bacteria$data)
  out <- capture.output(print(robust_coef_test(fit, cluster = ~ ID)))
  expect_identical(out[1], "Coefficient tests: CR2 standard errors, Satterthwaite degrees of freedom (50 clusters)")
  expect_match(out[2], "estimate +se +df +statistic +p_value +conf_low +conf_high")
  expect_match(out[4], "^trtdrug ")
  out <- capture.output(print(robust_coef_test(fit, test = "naive-t")))
  expect_match(out[1], "HC2 standard errors, G - 1 degrees of freedom \\(220 rows, each its own cluster\\)")
  out <- capture.output(print(robust_wald_test(fit, c("trtdrug", "trtdrug+"), cluster = ~ ID)))
  expect_identical(out[1], "Wald test of 2 constraint(s) (trtdrug, trtdrug+): CR2 covariance (50 clusters)")
  expect_match(out[3], "^ +HTZ +[0-9.]+ +2 +[0-9.]+ +[0-9.]+$")
})
