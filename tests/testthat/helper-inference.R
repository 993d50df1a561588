# Fits, data and an oracle by the definition for test-inference.R.

# A least-squares fit of a logistic mean refitted from its own coefficients
# until they stop changing. glm's Gauss-Newton steps converge linearly here
# (by a factor of about 6 a step on MASS::bacteria), so at any deviance
# tolerance the stored working weights, from which clubSandwich takes its
# bread, lag the final fitted values: at epsilon = 1e-14 the peer's degrees
# of freedom still differ from those at the fixed point by 2e-8. Each refit
# makes the stored weights those of the previous coefficients.
fit_fixed_point <- function(formula, data, weights = NULL) {
  environment(formula) <- environment()
  data$.w <- if (is.null(weights)) rep(1, nrow(data)) else weights
  start <- suppressWarnings(coef(glm(formula, family = binomial, data = data, weights = .w)))
  start[is.na(start)] <- 0
  control <- glm.control(epsilon = 1e-14, maxit = 200)
  fit <- glm(formula, family = gaussian(link = "logit"), data = data, weights = .w, start = start,
             control = control)
  for (i in 1:100) {
    before <- coef(fit)
    fit <- glm(formula, family = gaussian(link = "logit"), data = data, weights = .w,
               start = ifelse(is.na(before), 0, before), control = control)
    if (max(abs(coef(fit) - before), na.rm = TRUE) <= 1e-14 * max(abs(before), na.rm = TRUE)) break
  }
  fit
}

# Real data sets with one clustering variable, and a simulated panel with
# unbalanced clusters (a few of one row) and a factor.
inference_cases <- function() {
  out <- list()
  if (requireNamespace("MASS", quietly = TRUE)) {
    bacteria <- MASS::bacteria
    bacteria$yes <- as.numeric(bacteria$y == "y")
    pima <- MASS::Pima.tr
    pima$yes <- as.numeric(pima$type == "Yes")
    out$bacteria <- list(data = bacteria, formula = yes ~ trt + week, cluster = ~ ID)
    out$birthwt <- list(data = MASS::birthwt, formula = low ~ age + lwt + smoke + ht, cluster = ~ age)
    out$pima <- list(data = pima, formula = yes ~ glu + bmi + ped, cluster = ~ npreg)
  }
  out$infert <- list(data = infert, formula = case ~ age + parity + spontaneous + induced,
                     cluster = ~ stratum)
  out$simulated <- list(data = simulated_panel(), formula = y ~ x + z + f, cluster = ~ g)
  out
}

# 36 clusters of 1 to 12 rows (four of one row), cluster effects, a
# cluster-level covariate z and a three-level factor f.
simulated_panel <- function(seed = 20L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  size <- c(1, 1, 1, 1, sample(2:12, 32, replace = TRUE))
  g <- rep(seq_along(size), size)
  n <- length(g)
  d <- data.frame(g = g, x = rnorm(n) + rnorm(length(size))[g], z = runif(length(size))[g],
                  f = factor(sample(c("a", "b", "c"), n, replace = TRUE)))
  d$y <- rbinom(n, 1, plogis(-0.4 + 0.8 * d$x + d$z + 0.5 * (d$f == "b") + rnorm(length(size))[g]))
  d
}

# Prior weights: none, constant within the clusters, varying by row, or
# constant within clusters with about one row in six set to zero.
inference_weights <- function(data, cluster, kind, seed = 3L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  g <- as.integer(factor(data[[all.vars(cluster)]]))
  by_cluster <- runif(max(g), 0.5, 3)[g]
  switch(kind, none = NULL, clusters = by_cluster, rows = runif(nrow(data), 0.5, 3),
         zeros = ifelse(runif(nrow(data)) < 1 / 6, 0, by_cluster))
}

# clubSandwich's coefficient tests, contrasts and Wald tests for a type of
# its own (CR0, CR1, CR1S, CR2, CR3), as columns comparable with ours.
club_results <- function(fit, cluster, type, contrasts, constraints) {
  V <- clubSandwich::vcovCR(fit, cluster = cluster, type = type)
  ct <- clubSandwich::coef_test(fit, vcov = V, test = c("Satterthwaite", "naive-t", "z"))
  lc <- clubSandwich::linear_contrast(fit, vcov = V, contrasts = contrasts, p_values = TRUE)
  wt <- clubSandwich::Wald_test(fit, constraints = constraints, vcov = V,
                                test = c("HTZ", "Naive-F", "chi-sq"))
  list(coef = ct, contrast = lc, wald = wt[match(c("HTZ", "Naive-F", "chi-sq"), wt$test), ])
}

# Relative difference, elementwise, largest; zero where both are zero.
max_rel <- function(a, b) {
  a <- as.numeric(a)
  b <- as.numeric(b)
  d <- abs(a - b) / pmax(abs(b), 1e-300)
  d[a == b] <- 0
  max(d)
}

# The Satterthwaite degrees of freedom of each row of C, or (joint) the HTZ
# nu of all of them, by their definition with the n_g x n_g matrices of
# each cluster (power -1/2 for CR2, -1 for CR3, 0 for CR0): in the rows
# scaled by sqrt(w), A_g the rows sqrt(w_i) d_i' of cluster g, Bm =
# (A'A)^-1, F_g = (I - A_g Bm A_g')^power, z_g = F_g A_g Bm c the weights of
# the scaled residuals in c' V c, whose covariance under the working model
# is I - A Bm A', so P_gh = delta_gh z_g'z_h - (A_g'z_g)' Bm (A_h'z_h).
direct_df <- function(X, mu, w, cluster, C, power, joint = FALSE) {
  keep <- if (is.null(w)) rep(TRUE, nrow(X)) else w > 0
  w <- if (is.null(w)) rep(1, nrow(X)) else w
  A <- (X * (mu * (1 - mu)) * sqrt(w))[keep, , drop = FALSE]
  cluster <- cluster[keep]
  Bm <- solve(crossprod(A))
  groups <- split(seq_len(nrow(A)), cluster, drop = TRUE)
  G <- length(groups)
  q <- nrow(C)
  Z <- vector("list", G)  # per cluster: n_g x q, z_g for each row of C
  U <- array(0, c(ncol(A), q, G))  # A_g' z_g
  for (k in seq_len(G)) {
    Ag <- A[groups[[k]], , drop = FALSE]
    ev <- eigen(diag(nrow(Ag)) - Ag %*% Bm %*% t(Ag), symmetric = TRUE)
    Fg <- ev$vectors %*% (ev$values^power * t(ev$vectors))
    Z[[k]] <- Fg %*% Ag %*% Bm %*% t(C)
    U[, , k] <- crossprod(Ag, Z[[k]])
  }
  # P[s, t, g, h]
  P <- array(0, c(q, q, G, G))
  for (s in seq_len(q)) for (t in seq_len(q)) {
    P[s, t, , ] <- -crossprod(U[, s, ], Bm %*% U[, t, ])
    for (k in seq_len(G)) P[s, t, k, k] <- P[s, t, k, k] + sum(Z[[k]][, s] * Z[[k]][, t])
  }
  if (!joint) {
    return(vapply(seq_len(q), function(s) {
      Ps <- P[s, s, , ]
      sum(diag(Ps))^2 / sum(Ps^2)
    }, numeric(1)))
  }
  Omega <- matrix(0, q, q)
  for (k in seq_len(G)) Omega <- Omega + P[, , k, k]
  e <- eigen(Omega, symmetric = TRUE)
  O <- e$vectors %*% (t(e$vectors) / sqrt(e$values))
  # O P[, , g, h] O for every pair of clusters (O symmetric)
  Bst <- array(O %*% matrix(P, q), dim(P))
  Bst <- aperm(array(O %*% matrix(aperm(Bst, c(2, 1, 3, 4)), q), dim(P)), c(2, 1, 3, 4))
  total <- 0
  for (s in seq_len(q)) for (t in seq_len(q)) {
    total <- total + sum(Bst[s, t, , ] * Bst[t, s, , ]) + sum(Bst[s, s, , ] * Bst[t, t, , ])
  }
  q * (q + 1) / total
}

# The same degrees of freedom with every row its own cluster, in the
# rank-one form of a cluster of one row: with A the rows sqrt(w_i) d_i',
# Bm = (A'A)^-1 = Ln Ln', leverages h, g = (1 - h)^(2 power), v_i = A_i Bm C'
# (a row of q values), Omega = sum_i g (1 - h) v_i v_i', r_i = Omega^(-1/2) v_i,
# A_i = g r r', S_i = (1 - h)^power Ln'A_i' r_i' and Gamma = sum_i vec(S_i)
# vec(S_i)': total = sum_i 2 g^2 |r_i|^4 (1 - 2 h_i) + |Gamma|^2 + the
# twisted sum of Gamma, nu = q (q + 1) / total (each row of C alone when
# not joint). Plain R with BLAS over all rows at once.
rows_alone_df <- function(X, mu, w, C, power, joint = FALSE) {
  if (!joint) {
    return(vapply(seq_len(nrow(C)), function(j) {
      rows_alone_df(X, mu, w, C[j, , drop = FALSE], power, joint = TRUE)
    }, numeric(1)))
  }
  keep <- w > 0
  A <- (X * (mu * (1 - mu)) * sqrt(w))[keep, , drop = FALSE]
  Bm <- solve(crossprod(A))
  Ln <- t(chol(Bm))
  h <- rowSums((A %*% Bm) * A)
  g <- (1 - h)^(2 * power)
  V <- A %*% Bm %*% t(C)
  q <- nrow(C)
  p <- ncol(A)
  e <- eigen(crossprod(V * sqrt(g * (1 - h))), symmetric = TRUE)
  R <- V %*% e$vectors %*% (t(e$vectors) / sqrt(e$values))
  F <- A %*% Ln
  M <- sqrt(g) * R[, rep(seq_len(q), each = p), drop = FALSE] * F[, rep(seq_len(p), q), drop = FALSE]
  Gam <- crossprod(M)
  G4 <- array(Gam, c(p, q, p, q))
  r2 <- rowSums(R * R)
  total <- sum(2 * g^2 * r2^2 * (1 - 2 * h)) + sum(Gam^2) + sum(G4 * aperm(G4, c(1, 4, 3, 2)))
  q * (q + 1) / total
}

# simulated_weighted_fit() at n = 2000, p = 30 after set.seed(seed), with
# four contrasts: the intercept, two slopes and a difference of slopes.
weighted_contrast_case <- function(seed, n = 2000, p = 30) {
  set.seed(seed)
  sim <- simulated_weighted_fit(n = n, p = p)
  list(n = n, sim = sim, fit = sim$fit,
       contrasts = rbind(diag(p)[c(1, 2, p), ], c(0, 1, -1, rep(0, p - 3))))
}

# A glm fit on n simulated rows: an intercept and p - 1 normal columns, a
# 0/1 outcome, prior weights of which about one in twenty is zero (column
# w); drawn from the current random state. With the fit's design X and its
# weights w.
simulated_weighted_fit <- function(n, p) {
  d <- as.data.frame(matrix(rnorm(n * (p - 1)), n))
  mu <- plogis(drop(cbind(1, as.matrix(d)) %*% rnorm(p, sd = 0.15)))
  d$y <- as.numeric(runif(n) < mu)
  d$w <- ifelse(runif(n) < 0.05, 0, runif(n, 0.5, 2))
  fit <- glm(y ~ . - w, family = gaussian(link = "logit"), data = d, weights = w,
             start = rep(0, p), control = glm.control(epsilon = 1e-10, maxit = 100))
  list(data = d, fit = fit, X = model.matrix(fit), w = d$w)
}
