# Real data sets, fits and an independent oracle for test-leverage.R.

# Tightly converged least-squares fits of a logistic mean, with the data
# they were fitted on and their clusters: one-way and two-way.
real_cases <- function() {
  if (!requireNamespace("MASS", quietly = TRUE)) return(list())
  bacteria <- MASS::bacteria
  bacteria$yes <- as.numeric(bacteria$y == "y")
  birthwt <- MASS::birthwt
  pima <- MASS::Pima.tr
  pima$yes <- as.numeric(pima$type == "Yes")
  list(
    bacteria = list(data = bacteria, formula = yes ~ trt + week,
                    one = ~ ID, two = ~ ID + week),
    birthwt = list(data = birthwt, formula = low ~ age + lwt + smoke + ht,
                   one = ~ age, two = ~ age + race),
    pima = list(data = pima, formula = yes ~ glu + bmi + ped,
                one = ~ npreg, two = ~ npreg + age)
  )
}

# Prior weights of a kind: none, varying by row, constant within the
# clusters of `one_way` (the case clubSandwich's CR2 shares), or those with
# about one row in six set to zero.
case_weights <- function(data, one_way, kind, seed = 1L) {
  old <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (is.null(old)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", old, envir = globalenv()))
  set.seed(seed)
  n <- nrow(data)
  g <- as.integer(factor(data[[all.vars(one_way)[1]]]))
  by_cluster <- runif(max(g), 0.5, 3)[g]
  switch(kind,
    none = NULL,
    rows = runif(n, 0.5, 3),
    clusters = by_cluster,
    zeros = ifelse(runif(n) < 1 / 6, 0, by_cluster))
}

# (The formula's environment becomes this function's, where `data` is, so
# that cluster formulas are evaluated in the data.)
fit_logistic_ls <- function(formula, data, weights = NULL) {
  environment(formula) <- environment()
  data$.w <- if (is.null(weights)) rep(1, nrow(data)) else weights
  start <- suppressWarnings(coef(glm(formula, family = binomial, data = data, weights = .w)))
  glm(formula, family = gaussian(link = "logit"), data = data, weights = .w, start = start,
      control = glm.control(epsilon = 1e-14, maxit = 200))
}

# The Bell-McCaffrey estimate by its definition, with n_g x n_g matrices:
# u*_g = A_g' (I - A_g B A_g')^power e_g (power -1/2 for CR2, -1 for CR3),
# A_g the rows sqrt(w_i) d_i', e_g the sqrt(w_i) r_i, B = (A'A)^-1, and
# B (sum_g u*_g u*_g') B. Several clustering variables are combined by
# inclusion-exclusion over their intersections.
direct_cr <- function(X, mu, y, w, clusters, power) {
  keep <- if (is.null(w)) rep(TRUE, nrow(X)) else w > 0
  w <- if (is.null(w)) rep(1, nrow(X)) else w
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
