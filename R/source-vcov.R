# Robust covariances of a fit to rows read from a source, for any choice of
# type and clusters (covariance_choice()): the estimators of rows in
# memory, their sums over rows formed in the block order from the fit's
# snapshot. HC0 and HC1 come from the bread and meat of the fit's last
# pass; HC2-HC5 make one more pass (HC5 two); the cluster-robust types one
# pass that adds, for every term of the clustering (one per variable, and
# for several variables their intersections, as in memory), each cluster's
# score sum (CR0, CR1, CR1S) or its M_g and u_g (CR2, CR3). A clustering
# variable that the snapshot does not hold yet reads the source once more
# for it (snapshot_cluster()). A source of one block is the same rows as in
# memory, and takes the estimators of rows in memory. Every result is kept
# in the fit's cache.

source_vcov <- function(fit, choice) {
  record <- choice$type$record
  coef_names <- names(fit$coefficients)
  vars <- names(choice$cluster)
  if (!several_blocks(fit$nobs)) {
    rows <- one_block_data(fit, vars)
    return(robust_vcov(rows$d, list(type = choice$type, cluster = rows$clusters)))
  }
  check_factor_rows(record, fit$nobs, length(coef_names))
  S <- if (is.null(vars)) source_hc(fit, record) else source_cr(fit, choice$type, vars)
  S <- (S + t(S)) / 2
  dimnames(S) <- list(coef_names, coef_names)
  S
}

# The model of a fit to a source as its passes take it, its snapshot
# holding the clustering variables `vars` (each read from the source, once
# per fit, when it does not hold it yet).
fit_model <- function(fit, vars = NULL) {
  for (v in setdiff(vars, names(fit$snapshot$clusters))) {
    model <- fit$source_model
    model$snapshot$clusters <- fit$snapshot$clusters
    fit$snapshot$clusters <- snapshot_cluster(model, fit$rows, v)$clusters
  }
  model <- fit$source_model
  model$snapshot$clusters <- fit$snapshot$clusters
  model
}

# A source of one block: its rows in memory as the estimators of in-memory
# fits take them (estimator_data()), with the values of the clustering
# variables `vars`. Its covariances and tests are then those of the same
# rows in memory.
one_block_data <- function(fit, vars = NULL) {
  key <- paste(c("one block", vars), collapse = "\r")
  if (is.null(fit$cache[[key]])) {
    model <- fit_model(fit, vars)
    d <- snapshot_rows(model, 1, fit$nobs, vars)
    clusters <- lapply(stats::setNames(nm = vars), function(v) model$snapshot$clusters[[v]]$values[d$clusters[[v]]])
    fit$cache[[key]] <- list(d = estimator_data(d, unname(fit$coefficients), model)$d,
                             clusters = if (length(vars)) clusters)
  }
  fit$cache[[key]]
}

source_hc <- function(fit, record) {
  n <- fit$nobs
  k <- length(fit$coefficients)
  V <- if (is.null(record$row_weight)) fit$V else leverage_meat(fit, record)
  S <- sandwich_term(list(J = fit$J, V = V), n, names(fit$coefficients), NULL)
  if (!is.null(record$factor)) S <- S * record$factor(n, k)
  S
}

# The cluster-robust types: the inclusion-exclusion sum over the terms of
# the clustering variables `vars` of A^-1 (sum_g u_g u_g') A^-1 from the
# per-cluster score sums u_g (adjusted for CR2 and CR3), each term times
# G / (G - 1) with cadjust, the sum times the type's factor: J^-1 V J^-1 G / n^2
# with V = cluster_meat(U) is A^-1 (sum_g u_g u_g') A^-1.
source_cr <- function(fit, type, vars) {
  record <- type$record
  n <- fit$nobs
  terms <- source_terms(fit, vars)
  check_several_clusters(terms)
  adjusted <- !is.null(record$eigen_weight)
  sums <- if (adjusted) source_cluster_sums(fit, terms) else source_cluster_scores(fit, terms)
  root <- if (adjusted) bread_root(fit$J, n, names(fit$coefficients), NULL)
  S <- 0
  for (t in seq_along(terms)) {
    term <- terms[[t]]
    U <- if (adjusted) adjusted_scores(fit, sums[[t]], root, record, term) else sums[[t]]
    adj <- if (type$cadjust) term$G / (term$G - 1) else 1
    S <- S + term$sign * adj * (sandwich_term(list(J = fit$J, V = cluster_meat(U)), n, names(fit$coefficients),
                                              NULL) * (term$G / n))
  }
  if (!is.null(record$factor)) S <- S * record$factor(n, length(fit$coefficients))
  S
}

# The HC2-HC5 meat: a pass in which each block's rows get their leverages
# under the fit's bread and the HC0 kernel their meat with prior weights
# times the type's factor of the leverages.
leverage_meat <- function(fit, record) {
  model <- fit_model(fit)
  beta <- unname(fit$coefficients)
  root <- bread_root(fit$J, fit$nobs, names(fit$coefficients), NULL)
  k <- length(beta)
  several <- several_blocks(fit$nobs)
  run_shards <- shard_runner()
  name <- record$name
  row_weight <- record$row_weight
  n <- fit$nobs
  kernel_weights <- model_of(fit)$kernel_weights
  leverages <- with_only(function(d) {
    mu <- block_means(d, beta)
    k <- kernel_weights(d$w, mu)
    h <- row_leverages(list(X = d$X, fitted = mu, weights = k), root)
    if (any(h > 1 - leverage_tolerance)) {
      abort("leverage", name, " is undefined for rows of leverage 1; use type = \"HC0\" or \"HC1\".")
    }
    list(mu = mu, h = h, k = k)
  }, beta = beta, root = root, name = name, kernel_weights = kernel_weights)
  largest <- NULL
  if (record$name == "HC5") {
    largest <- source_pass(model, with_only(function(d) list(h = max(leverages(d)$h)), leverages = leverages),
                           function(total, b) list(h = max(total$h, b$h)), run_shards, label = "HC5: largest leverage")$h
  }
  meat <- source_pass(model, with_only(function(d) {
    lv <- leverages(d)
    f <- row_weight(c(lv$h, largest), n, k)[seq_along(lv$h)]
    w <- if (is.null(lv$k)) f else lv$k * f
    list(V = block_kernel(d$X, lv$mu, d$y, w, several)$V)
  }, leverages = leverages, row_weight = row_weight, largest = largest, n = n, k = k, several = several),
  add_sums, run_shards, label = paste(record$name, "meat"))$V
  if (several) meat / fit$nobs else meat
}

# sum_g (u_ga u_gb) / G over the rows u_g of U, added in cluster order: the
# cluster kernel's arithmetic, from the HC0 kernel (fitted means 1/2 give
# s = 1/4, outcomes 3/2 residuals 1 and weights 4 the factor 16, so that each
# term is (4 u_ga) (u_gb / 4) / G = (u_ga u_gb) / G exactly).
cluster_meat <- function(U) {
  G <- nrow(U)
  sandwich_hc0_logit_accumulate(U, rep(0.5, G), rep(1.5, G), rep(4, G))$V
}

# sandwich_parts() of a fit to a source of several blocks: the HC0 bread and
# meat of its last pass, or with a clustering variable the cluster
# kernel's J (the HC0 one times n / G) and V (cluster_meat()).
source_sandwich_parts <- function(fit, vars) {
  nm <- list(names(fit$coefficients), names(fit$coefficients))
  if (!length(vars)) return(list(J = structure(fit$J, dimnames = nm), V = structure(fit$V, dimnames = nm),
                                 n = fit$nobs, G = NULL))
  U <- source_cluster_scores(fit, source_terms(fit, vars))[[1L]]
  G <- nrow(U)
  list(J = structure(fit$J * (fit$nobs / G), dimnames = nm), V = structure(cluster_meat(U), dimnames = nm),
       n = fit$nobs, G = G)
}

# The number of clusters of each clustering variable (`cols`, from
# source_clusters()); without clusters the number of rows taking part
# (attribute "rows"), as cluster_counts() gives them in memory.
source_cluster_counts <- function(fit, cols) {
  if (is.null(cols)) return(structure(fit$nobs, rows = TRUE))
  vapply(source_terms(fit, names(cols))[seq_along(cols)], function(term) as.integer(term$G), integer(1))
}

# ---------------------------------------------------------------------------
# The terms of a clustering

# The inclusion-exclusion terms of the clustering variables `vars` (as
# cluster_terms() makes them in memory: each variable, then each pair, ...,
# with sign (-1)^(size + 1)), each with its number of clusters G and how a
# block's codes of it are formed (term_codes()). A term of several variables
# numbers the combinations that occur in the sorted order of their keys,
# which one pass over the snapshot per size collects.
source_terms <- function(fit, vars) {
  key <- paste(c("terms", vars), collapse = "\r")
  if (!is.null(fit$cache[[key]])) return(fit$cache[[key]])
  model <- fit_model(fit, vars)
  single <- lapply(vars, function(v) list(vars = v, G = length(model$snapshot$clusters[[v]]$values), parent = NULL))
  names(single) <- vars
  made <- single
  subsets <- subsets_by_size(length(vars))
  for (size in seq_len(length(vars))[-1L]) {
    new <- lapply(Filter(function(s) length(s) == size, subsets), function(s) {
      list(vars = vars[s], parent = made[[paste(vars[s[-size]], collapse = "\r")]], last = single[[vars[s[size]]]])
    })
    keys <- source_pass(model, with_only(function(d) lapply(new, function(term) unique(term_key(term, d))), new = new),
                        function(total, b) Map(function(a, b) unique(c(a, b)), total %||% vector("list", length(b)), b),
                        shard_runner(), columns = vars, label = "clusters of several variables")
    for (j in seq_along(new)) {
      new[[j]]$keys <- sort(keys[[j]])
      new[[j]]$G <- length(keys[[j]])
      made[[paste(new[[j]]$vars, collapse = "\r")]] <- new[[j]]
    }
  }
  terms <- lapply(subsets, function(s) {
    term <- made[[paste(vars[s], collapse = "\r")]]
    term$sign <- (-1)^(length(s) + 1L)
    term
  })
  fit$cache[[key]] <- terms
  terms
}

# A block's codes (1..G) of a term, from its variables' codes.
term_codes <- function(term, d) {
  if (is.null(term$parent)) return(d$clusters[[term$vars]])
  findInterval(term_key(term, d), term$keys)
}

term_key <- function(term, d) (term_codes(term$parent, d) - 1) * term$last$G + term_codes(term$last, d)

# The clusters' sums of one pass, for every term: `products(d, mu)` gives a
# function of one column of a block's per-row values (width of them), which
# are written into a matrix kept from block to block (fresh memory of that
# size for every block costs more than the sums), summed per cluster of each
# term in row order (rowsum()) and added into G x width matrices in block
# order. Memory: the G x width matrices, made before the pass, and a block's
# values.
per_cluster_pass <- function(fit, terms, width, products, label) {
  model <- fit_model(fit, unique(unlist(lapply(terms, `[[`, "vars"))))
  beta <- unname(fit$coefficients)
  zero <- list(clusters = lapply(terms, function(term) cluster_totals(term$G, width)))
  bytes <- 8 * width * sum(vapply(terms, function(term) min(term$G, block_size), 0))
  values <- NULL  # (the block's values, kept in the step's own environment)
  total <- source_pass(model, with_only(function(d) {
    column <- products(d, block_means(d, beta))
    if (is.null(values) || nrow(values) != n_rows(d)) values <<- matrix(0, n_rows(d), width)
    for (j in seq_len(width)) values[, j] <<- column(j)
    list(sums = lapply(terms, function(term) rowsum(values, term_codes(term, d), reorder = TRUE)))
  }, products = products, beta = beta, width = width, terms = terms, values = values), function(total, b) {
    total <- total %||% zero
    for (t in seq_along(terms)) total$clusters[[t]]$add(b$sums[[t]])
    total
  }, shard_runner(bytes), columns = model_vars(terms), label = label)
  lapply(total$clusters, function(acc) acc$sums())
}

model_vars <- function(terms) unique(unlist(lapply(terms, `[[`, "vars")))

# Each cluster's score sum u_g = sum_{i in g} w_i r_i d_i of every term, a
# row per cluster.
source_cluster_scores <- function(fit, terms) {
  key <- paste(c("scores", model_vars(terms)), collapse = "\r")
  if (is.null(fit$cache[[key]])) {
    kernel_weights <- model_of(fit)$kernel_weights
    fit$cache[[key]] <- per_cluster_pass(fit, terms, length(fit$coefficients), with_only(function(d, mu) {
      r <- d$y - mu
      s <- (1 - mu) * mu
      k <- kernel_weights(d$w, mu)
      v <- if (is.null(k)) r else k * r
      function(j) (d$X[, j] * s) * v
    }, kernel_weights = kernel_weights), "clusters' scores")
  }
  fit$cache[[key]]
}

# Each cluster's sums of cluster_products() (M_g's upper triangle, then u_g)
# of every term, a row per cluster.
source_cluster_sums <- function(fit, terms) {
  key <- paste(c("cluster sums", model_vars(terms)), collapse = "\r")
  if (is.null(fit$cache[[key]])) {
    layout <- cluster_sum_layout(length(fit$coefficients))
    kernel_weights <- model_of(fit)$kernel_weights
    fit$cache[[key]] <- per_cluster_pass(fit, terms, layout$width, with_only(function(d, mu) {
      k <- kernel_weights(d$w, mu)
      f <- cluster_factors(list(X = d$X, fitted = mu, y = d$y, weights = k))
      D <- lapply(seq_len(ncol(f$D)), function(j) f$D[, j])
      wD <- if (is.null(k)) D else lapply(seq_len(ncol(f$wD)), function(j) f$wD[, j])
      function(j) wD[[layout$a[j]]] * D[[layout$b[j]]]
    }, layout = layout, kernel_weights = kernel_weights), "clusters' sums for CR2/CR3")
  }
  fit$cache[[key]]
}

# CR2 and CR3 (R/cr2-cr3.R) from a term's per-cluster sums: each cluster's
# adjusted score u*_g = u_g + M_g C_g u_g, in cluster order. `also(e)` is
# handed each cluster's decomposition (the small-sample tests).
adjusted_scores <- function(fit, sums, root, record, term, also = NULL) {
  layout <- cluster_sum_layout(length(fit$coefficients))
  k <- length(fit$coefficients)
  U <- matrix(0, nrow(sums), k)
  for (g in seq_len(nrow(sums))) {
    v <- cluster_correction(sums[g, ], layout, root$L, root$n, record, also)
    if (is.null(v)) {
      abort("leverage", record$name, " is undefined for clusters of leverage 1: cluster ",
            source_cluster_label(fit, term, g), ". Drop the coefficients that it alone determines, or use ",
            "type = \"CR0\" or \"CR1\".")
    }
    U[g, ] <- sums[g, layout$n_pairs + seq_len(k)] + drop(cluster_matrix(sums[g, ], layout, k) %*% v)
  }
  U
}

# "id = 17", or for a term of several variables its number.
source_cluster_label <- function(fit, term, g) {
  if (!is.null(term$parent)) return(paste0(g, " of ", paste(term$vars, collapse = " x ")))
  paste0(term$vars, " = ", format(fit$snapshot$clusters[[term$vars]]$values[g]))
}
