# robust_coef_test(): against clubSandwich on real and simulated data, and
# against the package's own covariances.

inference_sets <- c("bacteria", "birthwt", "pima", "infert", "simulated")

# clubSandwich's types are the package's names.
peer_types <- c("CR0", "CR1", "CR1S", "CR2", "CR3")

test_that("coefficient tests and contrasts agree with clubSandwich for CR0-CR3", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("clubSandwich")
  for (name in inference_sets) {
    set <- real_data(name)
    for (kind in c("none", "clusters", "zeros")) {
      fits <- weighted_fits(set, kind)
      fit <- fits$fit
      fit_kept <- fits$fit_kept
      g <- set$data[[all.vars(set$cluster)]][fits$kept]
      p <- length(coef(fit))
      K <- rbind(first = c(0, 1, -1, rep(0, p - 3)), second = c(1, rep(0.5, p - 1)))
      for (type in peer_types) {
        if (kind != "none" && type %in% c("CR1", "CR1S")) next  # the same dfs as CR0
        label <- sprintf("%s, weights %s, %s", name, kind, type)
        ref <- club_results(fit_kept, g, type, K, diag(p)[2:3, ])
        for (test in c("satterthwaite", "naive-t", "z")) {
          ours <- robust_coef_test(fit, cluster = set$cluster, type = type, test = test)
          suffix <- c(satterthwaite = "Satt", "naive-t" = "t", z = "z")[[test]]
          expect_lt(max_rel(ours$se, ref$coef$SE), 1e-8, label = label)
          expect_lt(max_rel(ours$statistic, ref$coef$tstat), 1e-8, label = label)
          expect_lt(max_rel(ours$df, ref$coef[[paste0("df_", suffix)]]), 1e-8, label = paste(label, test))
          expect_lt(max_rel(ours$p_value, ref$coef[[paste0("p_", suffix)]]), 1e-7, label = paste(label, test))
        }
        ours <- robust_coef_test(fit, cluster = set$cluster, type = type, contrasts = K)
        expect_identical(rownames(ours), c("first", "second"))
        expect_lt(max_rel(ours$estimate, ref$contrast$Est), 1e-8, label = label)
        expect_lt(max_rel(ours$se, ref$contrast$SE), 1e-8, label = label)
        expect_lt(max_rel(ours$df, ref$contrast$df), 1e-8, label = label)
        expect_lt(max_rel(ours$p_value, ref$contrast$p_val), 1e-7, label = label)
        expect_lt(max_rel(c(ours$conf_low, ours$conf_high), c(ref$contrast$CI_L, ref$contrast$CI_U)),
                  1e-8, label = label)
      }
    }
  }
})

test_that("without a cluster, the tests are clubSandwich's with every row its own cluster", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("clubSandwich")
  for (name in c("bacteria", "simulated")) {
    set <- real_data(name)
    fit <- weighted_fits(set, "rows")$fit
    n <- nobs(fit)
    for (type in c("HC0", "HC2", "HC3")) {
      peer <- sub("HC", "CR", type)
      V <- clubSandwich::vcovCR(fit, cluster = seq_len(n), type = peer)
      ref <- clubSandwich::coef_test(fit, vcov = V, test = "Satterthwaite")
      ours <- robust_coef_test(fit, type = type)
      expect_lt(max_rel(c(ours$se, ours$df), c(ref$SE, ref$df_Satt)), 1e-8, label = paste(name, type))
      expect_lt(max_rel(ours$p_value, ref$p_Satt), 1e-7, label = paste(name, type))
      # the same computation as a cluster of one row each
      expect_identical(robust_coef_test(fit, cluster = seq_len(n), type = peer)$df, ours$df)
    }
    # naive-t: every row its own cluster
    expect_identical(robust_coef_test(fit, test = "naive-t")$df, rep(n - 1, length(coef(fit))))
  }
})

test_that("with weights varying within clusters CR2 is the symmetric form, not clubSandwich's", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("clubSandwich")
  for (name in c("bacteria", "simulated")) {
    set <- real_data(name)
    fits <- weighted_fits(set, "rows")
    w <- fits$w
    fit <- fits$fit
    g <- set$data[[all.vars(set$cluster)]]
    ours <- robust_coef_test(fit, cluster = set$cluster)
    # clubSandwich on the linearised regression, its rows scaled by sqrt(w):
    # unweighted, its CR2 is the symmetric one
    linear <- linearised_lm(fit, w)
    V <- clubSandwich::vcovCR(linear, cluster = g, type = "CR2")
    ref <- clubSandwich::coef_test(linear, vcov = V, test = "Satterthwaite")
    expect_lt(max_rel(c(ours$se, ours$df), c(ref$SE, ref$df_Satt)), 1e-8, label = name)
    # clubSandwich's own CR2 of the weighted fit differs (see ?vcov_cl); its
    # CR0 and CR3 are the same
    own <- clubSandwich::coef_test(fit, vcov = clubSandwich::vcovCR(fit, cluster = g, type = "CR2"),
                                   test = "Satterthwaite")
    expect_gt(max_rel(ours$se, own$SE), 5e-4)
    expect_lt(max_rel(ours$se, own$SE), 0.05)
    for (type in c("CR0", "CR3")) {
      own <- clubSandwich::coef_test(fit, vcov = clubSandwich::vcovCR(fit, cluster = g, type = type),
                                     test = "Satterthwaite")
      ours_type <- robust_coef_test(fit, cluster = set$cluster, type = type)
      expect_lt(max_rel(c(ours_type$se, ours_type$df), c(own$SE, own$df_Satt)), 1e-8, label = paste(name, type))
    }
  }
})

test_that("standard errors are vcov_cl()'s and vcov_hc()'s bits; factors of the covariance leave the dfs", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data, make_weights("zeros", set$data, set$cluster))
  G <- length(unique(set$data$ID[fit$prior.weights > 0]))
  df <- list()
  for (type in c("CR0", "CR1", "CR1S", "CR2", "CR3")) {
    for (cadjust in list(NULL, TRUE, FALSE)) {
      res <- robust_coef_test(fit, cluster = ~ ID, type = type, cadjust = cadjust)
      expect_identical(res$se, unname(sqrt(diag(vcov_cl(fit, cluster = ~ ID, type = type, cadjust = cadjust)))))
      expect_identical(attr(res, "clusters"), G)
      df[[paste(type, if (is.null(cadjust)) "NULL" else cadjust)]] <- res$df
    }
  }
  for (type in c("HC0", "HC1", "HC2", "HC3", "HC4", "HC5")) {
    test <- if (type %in% c("HC4", "HC5")) "z" else "satterthwaite"
    expect_identical(robust_coef_test(fit, type = type, test = test)$se,
                     unname(sqrt(diag(vcov_hc(fit, type = type)))))
  }
  # a constant factor of the covariance leaves the degrees of freedom
  for (v in df[grepl("^CR2", names(df))]) expect_identical(v, df[["CR2 NULL"]])
  for (v in df[grepl("^CR3", names(df))]) expect_identical(v, df[["CR3 NULL"]])
  for (v in df[grepl("^CR(0|1|1S) ", names(df))]) expect_identical(v, df[["CR0 NULL"]])
  expect_equal(robust_coef_test(fit, cluster = ~ ID, cadjust = TRUE)$se,
               robust_coef_test(fit, cluster = ~ ID)$se * sqrt(G / (G - 1)), tolerance = 1e-14)
  expect_identical(robust_coef_test(fit, cluster = ~ ID), robust_coef_test(fit, cluster = ~ ID, type = "CR2"))
  expect_identical(robust_coef_test(fit), robust_coef_test(fit, type = "HC2"))
})

test_that("naive-t and z, and several clustering variables", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data)
  two <- robust_coef_test(fit, cluster = ~ ID + week, type = "CR1S", test = "naive-t")
  expect_identical(two$se, unname(sqrt(diag(vcov_cl(fit, cluster = ~ ID + week, type = "CR1S")))))
  expect_identical(two$df, rep(min(length(unique(set$data$ID)), length(unique(set$data$week))) - 1, 4))
  expect_identical(attr(two, "clusters"), c(50L, 5L))
  z <- robust_coef_test(fit, cluster = ~ ID + week, type = "CR2", test = "z", level = 0.9)
  expect_identical(z$df, rep(Inf, 4))
  expect_equal(z$conf_high - z$estimate, qnorm(0.95) * z$se, tolerance = 1e-14)
  expect_equal(z$p_value, 2 * pnorm(-abs(z$estimate / z$se)), tolerance = 1e-14)
})

test_that("the printed table says what was computed", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data)
  out <- capture.output(print(robust_coef_test(fit, cluster = ~ ID)))
  expect_identical(out[1], "Coefficient tests: CR2 standard errors, Satterthwaite degrees of freedom (50 clusters)")
  expect_match(out[2], "estimate +se +df +statistic +p_value +conf_low +conf_high")
  expect_match(out[4], "^trtdrug ")
  out <- capture.output(print(robust_coef_test(fit, test = "naive-t")))
  expect_match(out[1], "HC2 standard errors, G - 1 degrees of freedom \\(220 rows, each its own cluster\\)")
})
