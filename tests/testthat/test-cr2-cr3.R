# CR2 and CR3: against the Bell-McCaffrey definition with n_g x n_g
# matrices (helper-oracles.R), clubSandwich and sandwich.

cr_sets <- c("bacteria", "birthwt", "pima")

test_that("CR2 and CR3 follow their definition and agree with clubSandwich on real data", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("clubSandwich")
  for (name in cr_sets) {
    set <- real_data(name)
    for (kind in weight_kinds) {
      fits <- weighted_fits(set, kind)
      fit <- fits$fit
      w <- fits$w
      kept <- fits$kept
      X <- model.matrix(fit)
      for (type in c("CR2", "CR3")) {
        label <- sprintf("%s, weights %s, %s", name, kind, type)
        power <- if (type == "CR2") -1 / 2 else -1
        for (way in c("cluster", "two")) {
          ours <- vcov_cl(fit, cluster = set[[way]], type = type)
          oracle <- direct_cr(X, fitted(fit), fit$y, w, cluster_frame(set[[way]], set$data), power)
          expect_lt(rel_diff(ours, oracle), 1e-10, label = paste(label, way))
        }
        # clubSandwich clusters one way; its CR2 is the same estimate when
        # the prior weights are constant within clusters (it cannot take
        # rows of weight zero: it runs without them)
        if (kind != "rows" || type == "CR3") {
          g <- set$data[[all.vars(set$cluster)]][kept]
          club <- as.matrix(clubSandwich::vcovCR(fits$fit_kept, cluster = g, type = type))
          expect_lt(rel_diff(vcov_cl(fit, cluster = set$cluster, type = type), unname(club)), 1e-6,
                    label = paste(label, "clubSandwich"))
        }
      }
    }
  }
})

test_that("with weights that vary within clusters, CR2 is the symmetric form and does not depend on their scale", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("clubSandwich")
  set <- real_data("bacteria")
  fits <- weighted_fits(set, "rows")
  w <- fits$w
  fit <- fits$fit
  cr2 <- vcov_cl(fit, cluster = ~ ID, type = "CR2")
  club <- unname(as.matrix(clubSandwich::vcovCR(fit, cluster = set$data$ID, type = "CR2")))
  expect_gt(rel_diff(cr2, club), 1e-4)
  # the same weights times 100 or / 100: the same estimate (different fits,
  # hence a tolerance; glm itself runs off to coefficients of 1e14 with the
  # weights times 100, so the fits are logit_ls()'s)
  d <- set$data
  fit_w <- function(scale) {
    d$.w <- w * scale
    logit_ls(set$formula, data = d, weights = .w)
  }
  base <- vcov(fit_w(1), type = "CR2", cluster = ~ ID)
  expect_equal(base, cr2, tolerance = 1e-7)
  for (scale in c(100, 0.01)) {
    expect_equal(vcov(fit_w(scale), type = "CR2", cluster = ~ ID), base, tolerance = 1e-12, label = scale)
  }
})

test_that("sandwich's clustered HC2 and HC3 take a non-symmetric form that differs by percents", {
  skip_if_not_installed("MASS")
  skip_if_not_installed("sandwich")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data)
  for (type in c("HC2", "HC3")) {
    d <- rel_diff(vcov_cl(fit, cluster = ~ ID, type = type),
                  sandwich::vcovCL(fit, cluster = ~ ID, type = type))
    expect_gt(d, 0.005)
    expect_lt(d, 0.05)
  }
})

test_that("CR2 and CR3 take no G / (G - 1) unless asked; two ways take it term by term", {
  skip_if_not_installed("MASS")
  set <- real_data("bacteria")
  fit <- converged_glm(set$formula, set$data)
  b <- set$data
  one_way <- function(g) vcov_cl(fit, cluster = g, type = "CR2", cadjust = TRUE)
  expect_equal(vcov_cl(fit, cluster = ~ ID + week, type = "CR2", cadjust = TRUE),
               one_way(b$ID) + one_way(b$week) - one_way(interaction(b$ID, b$week)),
               tolerance = 1e-13)
  expect_identical(vcov_cl(fit, cluster = ~ ID, type = "CR3", cadjust = FALSE),
                   vcov_cl(fit, cluster = ~ ID, type = "CR3"))
})

test_that("every row its own cluster: CR2 and CR3 are HC2 and HC3", {
  skip_if_not_installed("MASS")
  set <- real_data("birthwt")
  fit <- converged_glm(set$formula, set$data, make_weights("rows", set$data))
  n <- nobs(fit)
  for (type in c("CR2", "CR3")) {
    hc <- sub("CR", "HC", type)
    expect_lt(rel_diff(vcov_cl(fit, cluster = seq_len(n), type = type), vcov_hc(fit, type = hc)), 1e-12)
  }
})

test_that("nls fits and the matrix interface give the glm fit's estimates", {
  skip_if_not_installed("MASS")
  b <- real_data("bacteria")$data
  fit <- converged_glm(yes ~ week, b)
  fit_nls <- nls(yes ~ plogis(a + c * week), data = b, start = list(a = 0, c = 0),
                 control = nls.control(tol = 1e-10, maxiter = 200, nDcentral = TRUE))
  X <- model.matrix(fit)
  for (type in c("CR2", "CR3")) {
    expect_equal(unname(vcov_cl(fit_nls, cluster = ~ ID, type = type)),
                 unname(vcov_cl(fit, cluster = ~ ID, type = type)), tolerance = 1e-6)
    expect_identical(vcov_logit(X, fitted(fit), b$yes, cluster = b$ID, type = type),
                     vcov_cl(fit, cluster = ~ ID, type = type))
  }
})

test_that("both orders of summing the clusters, and chunks of rows, agree with the definition", {
  # p = 30 makes chunks of about 500 rows for the per-cluster sums: clusters
  # of a few rows span chunk boundaries (summed in order of cluster), large
  # ones are summed in one pass over the rows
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
  }
})

test_that("clusters that alone determine a coefficient are named", {
  wb <- warpbreaks
  wb$high <- as.numeric(wb$breaks > 26)
  fit <- converged_glm(high ~ wool + tension, wb)
  expect_error(vcov_cl(fit, cluster = ~ tension, type = "CR3"), class = "quorvantis_leverage",
               regexp = "cluster\\(s\\) tension = L; tension = M; tension = H \\(first at row\\(s\\) 1, 10 and 19")
  day <- as.Date("2024-03-01") + as.integer(wb$tension)
  expect_error(vcov_cl(fit, cluster = day, type = "CR2"), regexp = "cluster = 2024-03-02;")
  # a row of leverage 1 in a cluster of its own, and in a cluster of several rows
  skip_if_not_installed("MASS")
  b <- real_data("bacteria")$data
  b$only <- as.numeric(seq_len(nrow(b)) == 17)
  b$yes[17] <- 0.5  # (fitted exactly; a binary outcome would send its coefficient to infinity)
  fit_only <- converged_glm(yes ~ trt + week + only, b)
  for (cluster in list(~ ID, seq_len(nrow(b)))) {
    err <- expect_error(vcov_cl(fit_only, cluster = cluster, type = "CR2"), class = "quorvantis_leverage",
                        regexp = "CR2 is undefined for clusters of leverage 1")
    expect_match(conditionMessage(err), "first at row\\(s\\) [0-9]+ of the model")
  }
  # the same clusters are fine for a model without those coefficients
  expect_true(all(is.finite(vcov_cl(converged_glm(high ~ wool, wb), cluster = ~ tension, type = "CR2"))))
})
