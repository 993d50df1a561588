# The small-sample degrees of freedom of robust_coef_test() (Satterthwaite,
# per contrast) and robust_wald_test() (HTZ, joint), accumulated during the
# covariance's own pass over the clusters.
#
# In the scale of the linearised model (notation of R/leverage.R), with
# Ln = L / sqrt(n) the root of the bread B = Ln Ln' = (sum_i w_i d_i d_i')^-1,
# each cluster's L' M_g L / n = Q Lambda Q' (the decomposition CR2 and CR3
# already make) and the adjustment f of the type (f(x) = 1 for HC0/HC1 and
# CR0/CR1/CR1S, x^(-1/2) for HC2/CR2, x^-1 for HC3/CR3), a contrast c has
#   c' V c = sum_g (z_g' e_g)^2,  z_g = A_g' W_g D_g B c.
# Under the working model e ~ N(0, W^-1), its Satterthwaite degrees of
# freedom are (tr P)^2 / |P|_F^2 for the G x G matrix
#   P = diag(a) - S S',  a_g = ct' T^a_g ct,  s_g = T^s_g ct  (row g of S),
# with ct = Ln' c, T^a_g = Q diag(lambda f(1 - lambda)^2) Q' and
# T^s_g = Q diag(lambda f(1 - lambda)) Q' (the record's test weights,
# R/types.R), so that
#   tr P = sum_g ct' (T^a_g - T^s_g T^s_g) ct,
#   |P|_F^2 = sum_g (a_g^2 - 2 a_g |s_g|^2) + |sum_g s_g s_g'|_F^2.
# Nothing of size G x G, n_g x n_g or n is formed: one pass over the
# clusters' decompositions accumulates these sums for every contrast at
# once, in O(p^2) per cluster and contrast. The HTZ test of q constraints C
# (Pustejovsky and Tipton's Hotelling T^2 approximation) needs the q x q
# blocks of the same P: with Ct = Ln' C', Omega = sum_g Ct' (T^a_g - T^s_g
# T^s_g) Ct and O = Omega^(-1/2), A_g = O Ct' T^a_g Ct O, S_g = T^s_g Ct O and
# Gamma = sum_g vec(S_g) vec(S_g)',
#   total = sum_g (|A_g|^2 + tr(A_g)^2) - 2 sum_g (tr(A_g S_g'S_g) + tr(A_g) |S_g|^2)
#           + |Gamma|^2 + sum_{a,b,s,t} Gamma[(a,s),(b,t)] Gamma[(a,t),(b,s)]
# and nu = q (q + 1) / total. O is only known once every cluster has been
# seen, so the pass accumulates vec(Ct'T^a Ct), vec(Ct'T^s T^s Ct) and
# vec(T^s Ct) in outer products (q^2 x q^2 and pq x pq) and applies O at the
# end: O(p^2 q^2 + q^4) per cluster. Both kinds of sums are held for up to
# 256 clusters and added a batch at a time (BLAS), which spares most of R's
# per-cluster overhead.
#
# A cluster of one row (and every row without a cluster: Imbens and
# Kolesar's HC2 degrees of freedom are CR2's with each row its own cluster)
# has the rank-one decomposition lambda = h_i, the row's leverage; its terms
# are per-row scalars (summed with rowsum() in row order) and the matrices
# sum_i w_i g_i v_i^2 d_i d_i' (g_i = f(1 - h_i)^2, v_i = sqrt(w_i) d_i' B c),
# which the HC0 kernel computes with prior weights w_i g_i v_i^2, chunk by
# chunk of rows.
#
# Reproducibility: work over rows is elementwise vector arithmetic on chunks
# (visit_rows()), rowsum() and the native kernels; the per-cluster and final
# algebra is on p x p, p x q and pq x pq matrices (BLAS, LAPACK, colSums()),
# in an order of clusters that depends on the layout only.

# The accumulator of the degrees of freedom of the rows of C: cluster(e)
# takes a cluster's decomposition, rows(prep, rows, h) the rows alone in
# their cluster (all rows for NULL; h their leverages, or NULL), and df()
# (each row of C alone) or nu() (jointly, HTZ) returns the result.
new_df_accumulator <- function(C, root, weights, joint) {
  if (joint) joint_df_accumulator(C, root, weights) else contrast_df_accumulator(C, root, weights)
}

# Contrasts in the root's scale: Ct = Ln' C' (p x m) and Bc = B C' = Ln Ct,
# the per-row coefficients of v.
contrast_scale <- function(C, root) {
  Ln <- root$L / sqrt(root$n)
  Ct <- crossprod(Ln, t(C))
  list(Ln = Ln, Ct = Ct, Bc = Ln %*% Ct, p = ncol(C), m = ncol(Ct))
}

# Columns of per-cluster values held `size` at a time and handed to
# flush(H), H the matrix of the columns held, a batch at a time.
column_batch <- function(rows, flush, size = 256L) {
  held <- matrix(0, rows, size)
  used <- 0L
  list(
    add = function(v) {
      if (used == size) {
        flush(held)
        used <<- 0L
      }
      used <<- used + 1L
      held[, used] <<- v
    },
    finish = function() {
      if (used) flush(held[, seq_len(used), drop = FALSE])
      used <<- 0L
    })
}

# Satterthwaite: per contrast j, tr P (omega), the sum of a_g^2 - 2 a_g
# |s_g|^2 (quad), vec(sum_g s_g s_g') (SS) and, for rows alone,
# vec(sum_i w_i g_i v_i^2 d_i d_i') (K), which df() adds to SS in the root's
# scale.
contrast_df_accumulator <- function(C, root, weights) {
  sc <- contrast_scale(C, root)
  p <- sc$p
  m <- sc$m
  omega <- numeric(m)
  quad <- numeric(m)
  SS <- matrix(0, p * p, m)
  K <- matrix(0, p * p, m)
  add_s <- function(H) {  # H: vec(T^s_g Ct) of a batch of clusters
    for (j in seq_len(m)) SS[, j] <<- SS[, j] + as.vector(tcrossprod(H[(j - 1L) * p + seq_len(p), , drop = FALSE]))
  }
  batch <- column_batch(p * m, add_s)
  cluster <- function(e) {
    w <- weights$eigen(e$values)
    Y <- crossprod(e$vectors, sc$Ct)
    sums <- crossprod(cbind(w$a, w$s * w$s, w$omega), Y * Y)  # a_g, |s_g|^2, omega_g
    a <- sums[1L, ]
    omega <<- omega + sums[3L, ]
    quad <<- quad + a * (a - 2 * sums[2L, ])
    batch$add(e$vectors %*% (w$s * Y))
  }
  rows <- function(prep, rows, h) {
    single_row_passes(prep, rows, h, root, sc$Bc, weights, p, function(ch) {
      v2 <- ch$v * ch$v
      totals <- ordered_totals(cbind((ch$g * (1 - ch$h)) * v2,
                                     ((ch$g * ch$g) * (1 - 2 * ch$h)) * (v2 * v2)))
      omega <<- omega + totals[seq_len(m)]
      quad <<- quad + totals[m + seq_len(m)]
      for (j in seq_len(m)) {
        K[, j] <<- K[, j] + as.vector(weighted_cross(ch, ch$X, ch$wg * v2[, j]))
      }
    })
  }
  df <- function() {
    batch$finish()
    for (j in seq_len(m)) {
      SS[, j] <<- SS[, j] + as.vector(crossprod(sc$Ln, matrix(K[, j], p, p) %*% sc$Ln))
    }
    omega * omega / (quad + colSums(SS * SS))
  }
  list(cluster = cluster, rows = rows, df = df)
}

# HTZ: Omega = sum_g Ct' (T^a - T^s T^s) Ct (Om), and before O is known the
# outer products PAA = sum vec(A_g) vec(A_g)', PAB = sum vec(A_g) vec(B_g)'
# (B_g = S_g'S_g) and Gamma = sum vec(S_g) vec(S_g)' of the unscaled
# A_g = Ct' T^a Ct, S_g = T^s Ct; nu() applies O = Omega^(-1/2).
joint_df_accumulator <- function(C, root, weights) {
  sc <- contrast_scale(C, root)
  p <- sc$p
  q <- sc$m
  s <- list(Om = matrix(0, q, q), PAA = matrix(0, q * q, q * q), PAB = matrix(0, q * q, q * q),
            Gam = matrix(0, p * q, p * q))
  single <- NULL  # how to revisit the rows alone, once O is known
  ra <- seq_len(q * q)
  rb <- q * q + ra
  rs <- 2L * q * q + seq_len(p * q)
  ro <- 2L * q * q + p * q + ra
  add_clusters <- function(H) {  # H: vec(A_g), vec(B_g), vec(S_g), vec(Omega_g)
    s$Om <<- s$Om + matrix(H[ro, , drop = FALSE] %*% rep(1, ncol(H)), q, q)
    s$PAA <<- s$PAA + tcrossprod(H[ra, , drop = FALSE])
    s$PAB <<- s$PAB + tcrossprod(H[ra, , drop = FALSE], H[rb, , drop = FALSE])
    s$Gam <<- s$Gam + tcrossprod(H[rs, , drop = FALSE])
  }
  batch <- column_batch(3L * q * q + p * q, add_clusters)
  cluster <- function(e) {
    w <- weights$eigen(e$values)
    Y <- crossprod(e$vectors, sc$Ct)
    Ys <- w$s * Y
    batch$add(c(crossprod(Y, w$a * Y), crossprod(Ys), e$vectors %*% Ys, crossprod(Y, w$omega * Y)))
  }
  rows <- function(prep, rows, h) {  # Omega's share now; the rest needs O, in nu()
    ia <- rep(seq_len(q), q)
    ib <- rep(seq_len(q), each = q)
    single_row_passes(prep, rows, h, root, sc$Bc, weights, p * q, function(ch) {
      s$Om <<- s$Om + matrix(ordered_totals(((ch$g * (1 - ch$h)) * ch$v[, ia, drop = FALSE]) *
                                              ch$v[, ib, drop = FALSE]), q, q)
    })
    single <<- list(prep = prep, rows = rows, h = h)
  }
  nu <- function() {
    batch$finish()
    O <- inverse_root(s$Om)
    total <- htz_cluster_total(s, O, p, q)
    OI <- O %x% diag(p)
    Gam <- OI %*% s$Gam %*% OI
    if (!is.null(single)) {
      alone <- htz_rows_alone(single, root, sc, O, weights, p, q)
      total <- total + 2 * alone$scalar
      Gam <- Gam + alone$Gam
    }
    G4 <- array(Gam, c(p, q, p, q))
    total <- total + sum(Gam * Gam) + sum(G4 * aperm(G4, c(1L, 4L, 3L, 2L)))
    q * (q + 1) / total
  }
  list(cluster = cluster, rows = rows, nu = nu)
}

# sum_g (|A_g|^2 + tr(A_g)^2) - 2 sum_g (tr(A_g B_g) + tr(A_g) tr(B_g)) from
# the unscaled outer products, A_g and B_g scaled by O on both sides.
htz_cluster_total <- function(s, O, p, q) {
  OO <- O %x% O
  vI <- as.vector(diag(q))
  PAA <- OO %*% s$PAA %*% OO
  PAB <- OO %*% s$PAB %*% OO
  (sum(diag(PAA)) + sum(vI * (PAA %*% vI))) - 2 * (sum(diag(PAB)) + sum(vI * (PAB %*% vI)))
}

# The rows alone in their cluster, revisited with O known: their scalar
# terms sum_i g_i^2 (1 - 2 h_i) |r_i|^4 (r = O v) and their share of Gamma,
# (I_q x Ln)' (sum_i w_i g_i vec(d_i r_i') vec(d_i r_i')') (I_q x Ln).
htz_rows_alone <- function(single, root, sc, O, weights, p, q) {
  Lq <- diag(q) %x% sc$Ln
  Bo <- sc$Bc %*% O  # per-row coefficients of r = O v
  Kq <- matrix(0, p * q, p * q)
  scalar <- 0
  single_row_passes(single$prep, single$rows, single$h, root, Bo, weights, p * q, function(ch) {
    r2 <- ch$v[, 1L] * ch$v[, 1L]
    for (t in seq_len(q)[-1L]) r2 <- r2 + ch$v[, t] * ch$v[, t]
    scalar <<- scalar + ordered_totals(((ch$g * ch$g) * (1 - 2 * ch$h)) * (r2 * r2))
    Z <- do.call(cbind, lapply(seq_len(q), function(t) ch$X * ch$v[, t]))
    Kq <<- Kq + weighted_cross(ch, Z, ch$wg)
  })
  list(scalar = scalar, Gam = crossprod(Lq, Kq %*% Lq))
}

# Omega^(-1/2) by its eigen-decomposition, without the eigenvalues at or
# below 1e-12 times the largest.
inverse_root <- function(Omega) {
  e <- eigen(Omega, symmetric = TRUE)
  keep <- e$values > 1e-12 * max(e$values[1L], 0)
  if (!any(keep)) abort("bad_constraints", "The constraints have no variance under the working model.")
  V <- e$vectors[, keep, drop = FALSE]
  V %*% (t(V) / sqrt(e$values[keep]))
}

# Passes over the rows of prep alone in their cluster (`rows`; all rows when
# NULL), with their leverages `h` when at hand, chunk by chunk, handing
# visit() a list with the chunk's block of X (without row names), fitted
# values, leverages h, g = f(1 - h)^2 (the test weights' row()), w g (g
# without weights) and the values v = sqrt(w) s (x' Bc) of the chunk's rows,
# one column per column of Bc, each summed over x's columns in ascending
# order. `width` sizes the chunks.
single_row_passes <- function(prep, rows, h, root, Bc, weights, width, visit) {
  total <- if (is.null(rows)) nrow(prep$X) else length(rows)
  p <- nrow(Bc)
  size <- chunk_rows(max(width, p + ncol(Bc)))
  progress <- if (total >= 2^20) progress_steps(total, "rows alone in their cluster") else no_progress
  visit_rows(total, size, function(at, r) {
    progress(length(at))
    block <- row_block(prep$X, r)
    fitted <- prep$fitted[r]
    h_r <- if (is.null(h)) row_leverages(prep, root, r) else h[at]
    g <- weights$row(h_r)
    w <- if (is.null(prep$weights)) NULL else prep$weights[r]
    scale <- (1 - fitted) * fitted
    if (!is.null(w)) scale <- sqrt(w) * scale
    x <- lapply(seq_len(p), function(a) block[, a])
    v <- matrix(0, length(r), ncol(Bc))
    for (j in seq_len(ncol(Bc))) {
      vj <- x[[1L]] * Bc[1L, j]
      for (a in seq_len(p)[-1L]) vj <- vj + x[[a]] * Bc[a, j]
      v[, j] <- vj * scale
    }
    visit(list(X = block, fitted = fitted, h = h_r, g = g, wg = if (is.null(w)) g else w * g, v = v))
  }, rows)
}

# sum_i weights_i d_i d_i' over a chunk's rows for the design Z (d = z mu (1
# - mu)), from the HC0 kernel (its J times the number of rows; the outcome
# is set to the fitted values, so that its V, unused, is zero).
weighted_cross <- function(ch, Z, weights) {
  sandwich_hc0_logit_accumulate(Z, ch$fitted, ch$fitted, weights)$J * nrow(Z)
}

# The eigen-decomposition of every cluster of several rows, handed to the
# tests' accumulator (types without a cluster adjustment, whose covariance
# makes none), and then the rows alone in their cluster, as
# cluster_adjusted_outcome() hands them.
visit_cluster_eigen <- function(prep, term, root, tests) {
  layout <- cluster_sum_layout(ncol(prep$X))
  size <- tabulate(term$index + 1L, term$G)
  visit_cluster_sums(prep, term$index, size, layout, function(g, sums) {
    tests$cluster(cluster_eigen(sums, layout, root$L, root$n))
  })
  single <- which(size[term$index + 1L] == 1L)
  if (length(single)) tests$rows(prep, single, NULL)
}
