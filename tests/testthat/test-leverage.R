# The leverage-based estimators: HC2-HC5 of vcov_hc() and CR2/CR3 (types
# HC2/HC3) of vcov_cl(), against sandwich, clubSandwich and the
# Bell-McCaffrey formula computed by its definition (helper-leverage.R).

cases <- real_cases()
weight_kinds <- c("none", "rows", "clusters", "zeros")

test_that("HC2-HC5 and CR2/CR3 agree with sandwich, clubSandwich and the definition on real data", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("sandwich")
  skip_if_not_installed("clubSandwich")
  for (name in names(cases)) {
    cs <- cases[[name]]
    for (kind in weight_kinds) {
      w <- case_weights(cs$data, cs$one, kind)
      fit <- fit_logistic_ls(cs$formula, cs$data, w)
      # The peers misplace or refuse rows of weight zero; ours ignore them,
      # so the peers run on the fit without those rows.
      kept <- if (is.null(w)) rep(TRUE, nrow(cs$data)) else w > 0
      fit_kept <- if (all(kept)) fit else fit_logistic_ls(cs$formula, cs$data[kept, ], w[kept])
      label <- sprintf("%s, weights %s", name, kind)

      for (type in c("HC2", "HC3", "HC4", "HC5")) {
        expect_lt(rel_diff(vcov_hc(fit, type = type), sandwich::vcovHC(fit_kept, type = type)),
                  1e-6, label = paste(label, type))
      }

      X <- model.matrix(fit)
      for (type in c("CR2", "CR3")) {
        power <- if (type == "CR2") -1 / 2 else -1
        for (way in c("one", "two")) {
          ours <- vcov_cl(fit, cluster = cs[[way]], type = type)
          oracle <- direct_cr(X, fitted(fit), fit$y, w, cluster_frame(cs[[way]], cs$data), power)
          expect_lt(rel_diff(ours, oracle), 1e-10, label = paste(label, type, way))
        }
        # clubSandwich clusters one way; its CR2 is the same estimate when
        # the prior weights are constant within clusters.
        if (kind != "rows" || type == "CR3") {
          g <- cs$data[[all.vars(cs$one)]][kept]
          club <- as.matrix(clubSandwich::vcovCR(fit_kept, cluster = g, type = type))
          expect_lt(rel_diff(vcov_cl(fit, cluster = cs$one, type = type), unname(club)), 1e-6,
                    label = paste(label, type, "clubSandwich"))
        }
      }
    }
  }
})

test_that("with prior weights that vary within clusters, clubSandwich's CR2 is a different estimate", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("clubSandwich")
  cs <- cases$bacteria
  w <- case_weights(cs$data, cs$one, "rows")
  fit <- fit_logistic_ls(cs$formula, cs$data, w)
  club <- unname(as.matrix(clubSandwich::vcovCR(fit, cluster = cs$data$ID, type = "CR2")))
  expect_gt(rel_diff(vcov_cl(fit, cluster = ~ ID, type = "CR2"), club), 1e-4)
})

test_that("sandwich's clustered HC2/HC3 take a non-symmetric form that differs by percents", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("sandwich")
  fit <- fit_logistic_ls(cases$bacteria$formula, cases$bacteria$data)
  for (type in c("HC2", "HC3")) {
    d <- rel_diff(vcov_cl(fit, cluster = ~ ID, type = type),
                  sandwich::vcovCL(fit, cluster = ~ ID, type = type))
    expect_gt(d, 0.005)
    expect_lt(d, 0.05)
  }
})

test_that("CR2/CR3 take no G / (G - 1) unless asked; cadjust = TRUE multiplies by it", {
  skip_if_not_installed("MASS")
  fit <- fit_logistic_ls(cases$bacteria$formula, cases$bacteria$data)
  G <- length(unique(cases$bacteria$data$ID))
  for (type in c("HC2", "HC3", "CR2", "CR3")) {
    plain <- vcov_cl(fit, cluster = ~ ID, type = type)
    expect_identical(vcov_cl(fit, cluster = ~ ID, type = type, cadjust = FALSE), plain)
    expect_equal(vcov_cl(fit, cluster = ~ ID, type = type, cadjust = TRUE), plain * G / (G - 1),
                 tolerance = 1e-14)
  }
  expect_identical(vcov_cl(fit, cluster = ~ ID, type = "CR2"), vcov_cl(fit, cluster = ~ ID, type = "HC2"))
  # HC0 and HC1 keep their default adjustment
  expect_identical(vcov_cl(fit, cluster = ~ ID), vcov_cl(fit, cluster = ~ ID, cadjust = TRUE))
  # two ways: each term of the inclusion-exclusion with its own G / (G - 1)
  b <- cases$bacteria$data
  one_way <- function(g) vcov_cl(fit, cluster = g, type = "CR2", cadjust = TRUE)
  expect_equal(vcov_cl(fit, cluster = ~ ID + week, type = "CR2", cadjust = TRUE),
               one_way(b$ID) + one_way(b$week) - one_way(interaction(b$ID, b$week)),
               tolerance = 1e-13)
})

test_that("every row its own cluster: CR2 and CR3 are HC2 and HC3", {
  skip_if_not_installed("MASS")
  fit <- fit_logistic_ls(cases$birthwt$formula, cases$birthwt$data,
                         case_weights(cases$birthwt$data, ~ age, "rows"))
  n <- nobs(fit)
  for (type in c("HC2", "HC3")) {
    expect_lt(rel_diff(vcov_cl(fit, cluster = seq_len(n), type = type), vcov_hc(fit, type = type)),
              1e-12)
  }
})

test_that("nls fits and the matrix interface give the glm fit's estimates", {
  skip_if_not_installed("MASS")
  b <- cases$bacteria$data
  fit <- fit_logistic_ls(yes ~ week, b)
  fit_nls <- nls(yes ~ plogis(a + c * week), data = b, start = list(a = 0, c = 0),
                 control = nls.control(tol = 1e-10, maxiter = 200, nDcentral = TRUE))
  X <- model.matrix(fit)
  for (type in c("HC2", "HC3", "HC4", "HC5")) {
    expect_equal(unname(vcov_hc(fit_nls, type = type)), unname(vcov_hc(fit, type = type)),
                 tolerance = 1e-6)
    expect_identical(vcov_logit(X, fitted(fit), b$yes, type = type), vcov_hc(fit, type = type))
  }
  for (type in c("CR2", "CR3")) {
    expect_equal(unname(vcov_cl(fit_nls, cluster = ~ ID, type = type)),
                 unname(vcov_cl(fit, cluster = ~ ID, type = type)), tolerance = 1e-6)
    expect_identical(vcov_logit(X, fitted(fit), b$yes, cluster = b$ID, type = type),
                     vcov_cl(fit, cluster = ~ ID, type = type))
  }
  # without a cluster, CR2 and CR3 are HC2 and HC3
  expect_identical(vcov_logit(X, fitted(fit), b$yes, type = "CR3"), vcov_hc(fit, type = "HC3"))
})

test_that("both orders of summing the clusters, and chunks of rows, agree with the definition", {
  # p = 30 makes chunks of about 500 rows for the per-cluster sums: clusters
  # of a few rows span chunk boundaries (summed in order of cluster), large
  # ones are summed in one pass over the rows; n = 20000 at p = 3 makes two
  # chunks of leverages.
  set.seed(8)
  for (shape in list(c(n = 5000, p = 30, G = 40), c(n = 5000, p = 30, G = 2000),
                     c(n = 20000, p = 3, G = 300))) {
    n <- shape[["n"]]; p <- shape[["p"]]
    X <- cbind(1, matrix(rnorm(n * (p - 1)), n))
    mu <- plogis(drop(X %*% rnorm(p, sd = 0.3)))
    y <- as.numeric(runif(n) < mu)
    w <- ifelse(runif(n) < 0.1, 0, runif(n, 0.5, 2))
    g <- sample.int(shape[["G"]], n, replace = TRUE)
    for (type in c("CR2", "CR3")) {
      ours <- vcov_logit(X, mu, y, weights = w, cluster = g, type = type)
      oracle <- direct_cr(X, mu, y, w, data.frame(g), if (type == "CR2") -1 / 2 else -1)
      expect_lt(rel_diff(ours, oracle), 1e-9, label = sprintf("n %d, p %d, G %d, %s", n, p, shape[["G"]], type))
    }
    if (p == 3) {
      D <- X * (mu * (1 - mu))
      B <- solve(crossprod(D * sqrt(w)))
      h <- w * rowSums((D %*% B) * D)
      hc3 <- B %*% crossprod(D * (w * (y - mu) / (1 - h))) %*% B
      expect_lt(rel_diff(vcov_logit(X, mu, y, weights = w, type = "HC3"), hc3), 1e-10)
    }
  }
})

test_that("a row of leverage 1 stops HC2-HC5 with its row named; HC0 and HC1 still work", {
  skip_if_not_installed("MASS")
  b <- cases$bacteria$data
  b$only <- as.numeric(seq_len(nrow(b)) == 17)  # a dummy non-zero on row 17 only
  fit <- fit_logistic_ls(yes ~ trt + week + only, b)
  for (type in c("HC2", "HC3", "HC4", "HC5")) {
    expect_error(vcov_hc(fit, type = type), class = "quorvantis_leverage",
                 regexp = paste0(type, " is undefined for rows of leverage 1: row\\(s\\) 17 of the model"))
  }
  expect_true(all(is.finite(vcov_hc(fit, type = "HC1"))))
  # rows of weight zero before it shift nothing: rows are the model's
  w <- replace(rep(1, nrow(b)), c(3, 5), 0)
  fit_w <- fit_logistic_ls(yes ~ trt + week + only, b, w)
  expect_error(vcov_hc(fit_w, type = "HC3"), regexp = "row\\(s\\) 17 of the model")
  # in a cluster of its own, and in a cluster of several rows
  for (cluster in list(~ ID, seq_len(nrow(b)))) {
    err <- expect_error(vcov_cl(fit, cluster = cluster, type = "CR2"), class = "quorvantis_leverage",
                        regexp = "CR2 is undefined for clusters of leverage 1")
    expect_match(conditionMessage(err), "first at row\\(s\\) [0-9]+ of the model")
  }
})

test_that("clusters that alone determine a coefficient, or a single cluster, are named", {
  wb <- warpbreaks
  wb$high <- as.numeric(wb$breaks > 26)
  fit <- fit_logistic_ls(high ~ wool + tension, wb)
  expect_error(vcov_cl(fit, cluster = ~ tension, type = "CR3"), class = "quorvantis_leverage",
               regexp = "cluster\\(s\\) tension = L; tension = M; tension = H \\(first at row\\(s\\) 1, 10 and 19")
  day <- as.Date("2024-03-01") + as.integer(wb$tension)
  expect_error(vcov_cl(fit, cluster = day, type = "CR2"), regexp = "cluster = 2024-03-02;")
  expect_error(vcov_cl(fit, cluster = rep(1, nrow(wb)), type = "CR2"), class = "quorvantis_leverage")
  expect_error(vcov_cl(fit, cluster = rep(1, nrow(wb)), type = "CR2", cadjust = TRUE),
               class = "quorvantis_single_cluster")
  # the same clusters are fine for a model without those coefficients
  expect_true(all(is.finite(vcov_cl(fit_logistic_ls(high ~ wool, wb), cluster = ~ tension, type = "CR2"))))
})

test_that("types are checked against what each function offers", {
  skip_if_not_installed("MASS")
  fit <- fit_logistic_ls(cases$bacteria$formula, cases$bacteria$data)
  X <- model.matrix(fit)
  expect_error(vcov_cl(fit, cluster = ~ ID, type = "HC4"), class = "quorvantis_bad_input",
               regexp = "type must be one of 'HC0', 'HC1', 'HC2', 'HC3', 'CR2' and 'CR3'")
  expect_error(vcov_hc(fit, type = "CR2"), class = "quorvantis_bad_input", regexp = "'HC5'")
  expect_error(vcov_logit(X, fitted(fit), fit$y, cluster = cases$bacteria$data$ID, type = "HC5"),
               class = "quorvantis_bad_input", regexp = "HC5 has no cluster-robust form")
  expect_error(robust_table(fit, cluster = ~ ID, type = "HC4"), regexp = "HC4 has no cluster-robust form")
  expect_error(vcov_cl(fit, cluster = ~ ID, cadjust = NA), regexp = "TRUE, FALSE or NULL")
  tab <- robust_table(fit, cluster = ~ ID, type = "CR2")
  expect_equal(tab$se_hc, unname(sqrt(diag(vcov_hc(fit, type = "HC2")))))
  expect_equal(tab$se_cluster, unname(sqrt(diag(vcov_cl(fit, cluster = ~ ID, type = "CR2")))))
  expect_equal(robust_table(fit, type = "HC5")$se_hc, unname(sqrt(diag(vcov_hc(fit, type = "HC5")))))
})
