# The small-sample degrees of freedom against their definition with n_g x
# n_g (or G x G) matrices (helper-oracles.R), however the clusters are
# summed, and for rows alone in their cluster.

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
    for (type in c("CR2", "CR3", "CR0")) {
      power <- c(CR2 = -1 / 2, CR3 = -1, CR0 = 0)[[type]]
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

