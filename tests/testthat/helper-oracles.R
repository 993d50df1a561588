# Oracles for the estimators and tests: the Bell-McCaffrey estimate and
# the small-sample degrees of freedom by their definitions, with n_g x n_g
# (or G x G) matrices, and clubSandwich's results for a type of its own.

# The Bell-McCaffrey estimate by its definition, with n_g x n_g matrices:
# u*_g = A_g' (I - A_g B A_g')^power e_g (power -1/2 for CR2, -1 for CR3),
# A_g the rows sqrt(w_i) d_i', e_g the sqrt(w_i) r_i, B = (A'A)^-1, and
# B (sum_g u*_g u*_g') B. Several clustering variables are combined by
# inclusion-exclusion over their intersections. With `variance` mu (1 - mu)
# (per row) the weights are w / variance: the binomial model, A_g the rows
# sqrt(w_i mu_i (1 - mu_i)) x_i' and e_g the (y_i - mu_i) sqrt(w_i / (mu_i
# (1 - mu_i))), the Pearson residuals.
direct_cr <- function(X, mu, y, w, clusters, power, variance = 1) {
  keep <- if (is.null(w)) rep(TRUE, nrow(X)) else w > 0
  w <- (if (is.null(w)) rep(1, nrow(X)) else w) / variance
  A <- (X * (mu * (1 - mu)) * sqrt(w))[keep, , drop = FALSE]
  e <- (sqrt(w) * (y - mu))[keep]
  clusters <- as.data.frame(clusters)[keep, , drop = FALSE]
  B <- solve(crossprod(A))
  one_way <- function(g) {
    U <- vapply(split(seq_len(nrow(A)), g, drop = TRUE), function(ix) {
      Ag <- A[ix, , drop = FALSE]
      ev <- eigen(diag(length(ix)) - Ag %*% B %*% t(Ag), symmetric = TRUE)
      drop(t(Ag) %*% (ev$vectors %*% (ev$values^power * t(ev$vectors))) %*% e[ix])
    }, numeric(ncol(A)))
    B %*% tcrossprod(matrix(U, ncol(A))) %*% B
  }
  total <- 0
  for (size in seq_len(ncol(clusters))) {
    for (s in utils::combn(ncol(clusters), size, simplify = FALSE)) {
      total <- total + (-1)^(size + 1) * one_way(interaction(clusters[s], drop = TRUE))
    }
  }
  total
}

# The clusters of a formula as a data frame of the model's rows.
cluster_frame <- function(formula, data) data[all.vars(formula)]

# The Satterthwaite degrees of freedom of each row of C, or (joint) the HTZ
# nu of all of them, by their definition with the n_g x n_g matrices of
# each cluster (power -1/2 for CR2, -1 for CR3, 0 for CR0): in the rows
# scaled by sqrt(w), A_g the rows sqrt(w_i) d_i' of cluster g, Bm =
# (A'A)^-1, F_g = (I - A_g Bm A_g')^power, z_g = F_g A_g Bm c the weights of
# the scaled residuals in c' V c, whose covariance under the working model
# is I - A Bm A', so P_gh = delta_gh z_g'z_h - (A_g'z_g)' Bm (A_h'z_h).
direct_df <- function(X, mu, w, cluster, C, power, joint = FALSE, variance = 1) {
  keep <- if (is.null(w)) rep(TRUE, nrow(X)) else w > 0
  w <- (if (is.null(w)) rep(1, nrow(X)) else w) / variance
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


# The linearised regression of a fit with prior weights w, its rows scaled
# by sqrt(w): lm() of the residuals sqrt(w) (y - mu) on sqrt(w) x mu (1 - mu),
# unweighted, whose clubSandwich CR2 is the symmetric adjustment.
linearised_lm <- function(fit, w) {
  mu <- fitted(fit)
  A <- model.matrix(fit) * (mu * (1 - mu)) * sqrt(w)
  e <- (fit$y - mu) * sqrt(w)
  lm(e ~ 0 + A)
}
