# Argument fuzzer for the two native routines, shared by test-kernel-fuzz.R and by the
# scripts in tools/ (fuzz.R, gctorture.R, valgrind.sh), which source this file.
#
# A fuzz case is a mostly valid argument set (n rows in 0..6, p columns in
# 0..4; one case in ten has n in 7..40 and p in 5..17) of which zero, one or
# two positions are replaced by values of an
# assorted corpus of R objects. Every call must end in one of two ways:
#   * a list of two double p x p matrices named J and V (p = ncol(X));
#   * an R error whose class is c(<C++ type>, "C++Error", "error", "condition").
# In both cases no argument may have changed: the routines receive double
# vectors without a copy, so a kernel writing to its input would show here.
# Each case is made from its own seed (seed + index), so any one case can be
# replayed alone with qv_fuzz_case().

qv_routine_args <- list(
  hc0 = c("X", "fitted_values", "outcome", "prior_weights"),
  cluster = c("X", "cluster_index", "n_clusters", "fitted_values", "outcome", "prior_weights")
)
qv_routine_symbol <- c(
  hc0 = "_Quorvantis_sandwich_hc0_logit_accumulate",
  cluster = "_Quorvantis_sandwich_cluster_logit_accumulate"
)
qv_routine_wrapper <- c(
  hc0 = "sandwich_hc0_logit_accumulate",
  cluster = "sandwich_cluster_logit_accumulate"
)

# ---------------------------------------------------------------------------
# Calling a routine

# Calls `routine` with the named argument list `args` through the package's R
# wrapper (`via = "wrapper"`) or straight through .Call (`via = "call"`). When
# `omit_weights` is TRUE the wrapper is called without prior_weights (its
# default, NULL, applies) and .Call receives NULL.
qv_invoke <- function(routine, args, via = c("wrapper", "call"), omit_weights = FALSE) {
  via <- match.arg(via)
  w <- if (omit_weights) NULL else args[["prior_weights"]]
  if (via == "wrapper") {
    f <- get(qv_routine_wrapper[[routine]], envir = asNamespace("Quorvantis"))
    if (routine == "hc0") {
      if (omit_weights) f(args[["X"]], args[["fitted_values"]], args[["outcome"]])
      else f(args[["X"]], args[["fitted_values"]], args[["outcome"]], w)
    } else {
      if (omit_weights) {
        f(args[["X"]], args[["cluster_index"]], args[["n_clusters"]], args[["fitted_values"]],
          args[["outcome"]])
      } else {
        f(args[["X"]], args[["cluster_index"]], args[["n_clusters"]], args[["fitted_values"]],
          args[["outcome"]], w)
      }
    }
  } else if (routine == "hc0") {
    .Call("_Quorvantis_sandwich_hc0_logit_accumulate", args[["X"]], args[["fitted_values"]],
          args[["outcome"]], w, PACKAGE = "Quorvantis")
  } else {
    .Call("_Quorvantis_sandwich_cluster_logit_accumulate", args[["X"]], args[["cluster_index"]],
          args[["n_clusters"]], args[["fitted_values"]], args[["outcome"]], w,
          PACKAGE = "Quorvantis")
  }
}

# The outcome of one call: list(ok = TRUE, value) or list(ok = FALSE, error).
# Coercion warnings (imaginary parts, NAs introduced) are expected and muted.
qv_outcome <- function(routine, args, via, omit_weights = FALSE) {
  tryCatch(
    list(ok = TRUE, value = suppressWarnings(qv_invoke(routine, args, via, omit_weights))),
    error = function(e) list(ok = FALSE, error = e)
  )
}

# ---------------------------------------------------------------------------
# Snapshots of the arguments

# A real duplicate of `x`: unserialize(serialize()) allocates every vector
# anew, where `y <- x` would share x's memory until one of them is modified.
# An environment is kept as itself with its bindings (the bound objects
# themselves, so that a rebinding shows) and a duplicate of its attributes:
# a duplicated environment would be a different one.
qv_snapshot <- function(x) {
  if (is.environment(x)) {
    list(env = x, bindings = as.list.environment(x, all.names = TRUE, sorted = TRUE),
         attributes = qv_duplicate(attributes(x)))
  } else {
    qv_duplicate(x)
  }
}

qv_duplicate <- function(x) unserialize(serialize(x, NULL))

# TRUE when `x` still equals its snapshot bit for bit (num.eq = FALSE tells
# -0 from +0 and one NaN payload from another). Closures are compared without
# their environments, which the duplicate has copied.
qv_unchanged <- function(x, snapshot) {
  if (is.environment(x)) {
    bindings <- as.list.environment(x, all.names = TRUE, sorted = TRUE)
    identical(x, snapshot$env) && identical(names(bindings), names(snapshot$bindings)) &&
      all(vapply(seq_along(bindings), function(i) {
        identical(bindings[[i]], snapshot$bindings[[i]], num.eq = FALSE)
      }, logical(1))) &&
      identical(attributes(x), snapshot$attributes, num.eq = FALSE)
  } else {
    identical(x, snapshot, num.eq = FALSE, ignore.environment = TRUE)
  }
}

# ---------------------------------------------------------------------------
# Checking an outcome

qv_negative_zero <- function(m) any(m == 0 & 1 / m < 0, na.rm = TRUE)

# Problems (character) with a successful result, given the X it came from.
qv_result_problems <- function(value, X) {
  dims <- attr(X, "dim", exact = TRUE)
  if (length(dims) != 2L) return("success although X is not a matrix")
  p <- as.integer(dims[[2L]])
  if (!is.list(value) || is.object(value) || length(value) != 2L ||
      !identical(names(value), c("J", "V"))) {
    return("result is not a plain list named J, V")
  }
  problems <- character()
  for (nm in c("J", "V")) {
    m <- value[[nm]]
    if (!is.double(m) || isS4(m) || !identical(attr(m, "dim", exact = TRUE), c(p, p))) {
      problems <- c(problems, sprintf("%s is not a double %d x %d matrix", nm, p, p))
    } else if (qv_negative_zero(m)) {
      # Every element is a sum started at +0.0, which can never end at -0.0.
      problems <- c(problems, sprintf("%s holds -0", nm))
    }
  }
  problems
}

qv_error_problems <- function(e) {
  cls <- class(e)
  problems <- character()
  if (length(cls) != 4L || !identical(cls[2:4], c("C++Error", "error", "condition")) ||
      !nzchar(cls[[1L]])) {
    problems <- c(problems, sprintf("error of class %s: %s", paste(cls, collapse = "/"),
                                    conditionMessage(e)))
  }
  msg <- conditionMessage(e)
  if (!is.character(msg) || length(msg) != 1L || !nzchar(msg)) {
    problems <- c(problems, "error without a message")
  }
  problems
}

qv_outcome_label <- function(out) {
  if (out$ok) return("ok")
  msg <- conditionMessage(out$error)
  paste0(class(out$error)[[1L]], ": ", gsub("-?[0-9]+", "#", msg))
}

# ---------------------------------------------------------------------------
# Reference values for tame successful calls
#
# When every converted input is finite and at most 1e20 in magnitude, the
# result is compared with the definition evaluated in R,
#   HC0:     J = sum_i w_i d_i d_i' / n,          V = sum_i w_i^2 r_i^2 d_i d_i' / n,
#   cluster: J = sum_i w_i d_i d_i' / G,          V = sum_g u_g u_g' / G,
#            u_g = sum_{i in g} w_i r_i d_i,
# with d_i = x_i mu_i (1 - mu_i), r_i = y_i - mu_i and w_i = 1 without weights,
# element by element to within 1e-12 of the sum of the terms' magnitudes.

qv_plain_double <- function(x) {
  if (isS4(x) || !(is.atomic(x) && typeof(x) %in% c("logical", "integer", "double", "complex", "raw"))) {
    return(NULL)
  }
  attributes(x) <- NULL
  suppressWarnings(as.double(x))
}

qv_reference <- function(routine, args, omit_weights) {
  X <- args[["X"]]
  dims <- attr(X, "dim", exact = TRUE)
  x <- qv_plain_double(X)
  mu <- qv_plain_double(args[["fitted_values"]])
  y <- qv_plain_double(args[["outcome"]])
  w_arg <- if (omit_weights) NULL else args[["prior_weights"]]
  w <- if (is.null(w_arg)) NULL else qv_plain_double(w_arg)
  if (is.null(x) || is.null(mu) || is.null(y) || (!is.null(w_arg) && is.null(w))) return(NULL)
  n <- dims[[1L]]
  p <- dims[[2L]]
  if (is.null(w)) w <- rep(1, n)
  G <- NULL
  if (routine == "cluster") {
    cl <- qv_plain_double(args[["cluster_index"]])
    G <- qv_plain_double(args[["n_clusters"]])
    if (is.null(cl) || is.null(G)) return(NULL)
    cl <- suppressWarnings(as.integer(cl))
    G <- suppressWarnings(as.integer(G))
  }
  tame <- function(v) all(is.finite(v) & abs(v) <= 1e20)
  if (!tame(x) || !tame(mu) || !tame(y) || !tame(w)) return(NULL)
  zero <- matrix(0, p, p)
  if (n == 0L || p == 0L) return(list(J = zero, V = zero, Jabs = zero, Vabs = zero))
  D <- matrix(x, n, p) * ((1 - mu) * mu)
  r <- y - mu
  if (routine == "hc0") {
    list(J = crossprod(D, D * w) / n, V = crossprod(D, D * (w^2 * r^2)) / n,
         Jabs = crossprod(abs(D), abs(D) * w) / n,
         Vabs = crossprod(abs(D), abs(D) * (w^2 * r^2)) / n)
  } else {
    U <- rowsum(D * (w * r), cl)
    Uabs <- rowsum(abs(D) * (w * abs(r)), cl)
    list(J = crossprod(D, D * w) / G, V = crossprod(U) / G,
         Jabs = crossprod(abs(D), abs(D) * w) / G, Vabs = crossprod(Uabs) / G)
  }
}

qv_reference_problems <- function(routine, args, omit_weights, value) {
  ref <- qv_reference(routine, args, omit_weights)
  if (is.null(ref)) return(character())
  problems <- character()
  for (nm in c("J", "V")) {
    got <- value[[nm]]
    want <- ref[[nm]]
    bound <- 1e-12 * ref[[paste0(nm, "abs")]] + 1e-300
    dim(got) <- dim(want) <- dim(bound) <- NULL
    bad <- !(abs(got - want) <= bound)
    if (any(bad)) {
      k <- which(bad)[[1L]]
      problems <- c(problems, sprintf("%s[%d] = %.17g, definition gives %.17g", nm, k, got[[k]],
                                      want[[k]]))
    }
  }
  problems
}

# ---------------------------------------------------------------------------
# One checked call and one checked case

# Calls `routine` once and returns list(outcome, problems).
qv_checked_call <- function(routine, args, via, omit_weights = FALSE) {
  snapshots <- lapply(args, qv_snapshot)
  had_seed <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  seed <- if (had_seed) get(".Random.seed", envir = globalenv()) else NULL
  out <- qv_outcome(routine, args, via, omit_weights)
  problems <- character()
  for (nm in names(args)) {
    if (!qv_unchanged(args[[nm]], snapshots[[nm]])) {
      problems <- c(problems, sprintf("argument %s was modified", nm))
    }
  }
  if (had_seed && !identical(get(".Random.seed", envir = globalenv()), seed)) {
    problems <- c(problems, "the call moved the random number generator")
  }
  if (out$ok) {
    problems <- c(problems, qv_result_problems(out$value, args[["X"]]))
    if (!length(problems)) {
      problems <- c(problems, qv_reference_problems(routine, args, omit_weights, out$value))
    }
  } else {
    problems <- c(problems, qv_error_problems(out$error))
  }
  list(outcome = out, problems = problems)
}

# Runs a case through the wrapper and through .Call, checks each call and
# that both ends agree, and checks the case's expectation, if it has one:
# "ok" (must succeed) or list(class, pattern) (must fail with that C++ class
# and a message matching the pattern).
qv_check_case <- function(case) {
  a <- qv_checked_call(case$routine, case$args, "wrapper", case$omit_weights)
  b <- qv_checked_call(case$routine, case$args, "call", case$omit_weights)
  problems <- c(sprintf("[wrapper] %s", a$problems), sprintf("[.Call] %s", b$problems))
  oa <- a$outcome
  ob <- b$outcome
  if (oa$ok != ob$ok) {
    problems <- c(problems, "wrapper and .Call disagree on success")
  } else if (oa$ok && !identical(oa$value, ob$value, num.eq = FALSE)) {
    problems <- c(problems, "wrapper and .Call return different values")
  } else if (!oa$ok && (!identical(class(oa$error), class(ob$error)) ||
                        !identical(conditionMessage(oa$error), conditionMessage(ob$error)))) {
    problems <- c(problems, "wrapper and .Call raise different errors")
  }
  expect <- case$expect
  if (identical(expect, "ok") && !oa$ok) {
    problems <- c(problems, paste("valid arguments failed:", conditionMessage(oa$error)))
  } else if (is.list(expect)) {
    if (oa$ok) {
      problems <- c(problems, sprintf("expected a %s error, got a result", expect$class))
    } else if (!inherits(oa$error, expect$class) ||
               !grepl(expect$pattern, conditionMessage(oa$error))) {
      problems <- c(problems, sprintf("expected %s /%s/, got %s: %s", expect$class,
                                      expect$pattern, class(oa$error)[[1L]],
                                      conditionMessage(oa$error)))
    }
  }
  list(label = qv_outcome_label(oa), problems = problems,
       weighted = !case$omit_weights && !is.null(case$args[["prior_weights"]]))
}

# ---------------------------------------------------------------------------
# Values

qv_pick <- function(x) x[[sample.int(length(x), 1L)]]

qv_signaling_nan <- function() {
  readBin(as.raw(c(0x01, 0, 0, 0, 0, 0, 0xf0, 0x7f)), "double", endian = "little")
}

qv_special_doubles <- function() {
  c(NA, NaN, Inf, -Inf, -0, 0, 5e-324, 1e-310, 2.225073858507201e-308,
    2.2250738585072014e-308, 1e-300, 1e300, -1e300, .Machine$double.xmax,
    -.Machine$double.xmax, 2^31, -2^31 - 1, 2^53 + 2, 0.5, 1, -1, 1 + 2^-52, pi,
    qv_signaling_nan())
}

# k doubles: mostly of moderate size, some far from 1, some special.
qv_doubles <- function(k, special = 0.15) {
  v <- stats::rnorm(k) * 10^sample(-4:4, k, replace = TRUE)
  s <- stats::runif(k) < special
  v[s] <- sample(qv_special_doubles(), sum(s), replace = TRUE)
  v
}

qv_valid_matrix <- function(n, p) {
  kind <- qv_pick(c(rep("double", 6), "wide", "integer", "logical", "attributes"))
  switch(kind,
    double = matrix(qv_doubles(n * p), n, p),
    wide = matrix(stats::rnorm(n * p) * 10^sample(-320:300, n * p, replace = TRUE), n, p),
    integer = matrix(sample(c(-3:3, NA), n * p, replace = TRUE), n, p),
    logical = matrix(sample(c(TRUE, FALSE, NA), n * p, replace = TRUE), n, p),
    attributes = structure(matrix(qv_doubles(n * p, 0), n, p),
                           dimnames = list(if (n) paste0("r", seq_len(n)), if (p) letters[seq_len(p)]),
                           class = "qv_design", note = "kept")
  )
}

qv_valid_fitted <- function(n) {
  switch(qv_pick(c(rep("unit", 5), "edges", "special", "compact")),
    unit = stats::runif(n),
    edges = sample(c(0, 1, 0.5, 1e-300, 1 - 2^-53), n, replace = TRUE),
    special = qv_doubles(n, 0.3),
    compact = as.numeric(seq_len(n))  # an ALTREP compact sequence
  )
}

qv_valid_outcome <- function(n) {
  switch(qv_pick(c(rep("double", 4), "integer", "logical", "special")),
    double = as.double(stats::rbinom(n, 1, 0.5)),
    integer = stats::rbinom(n, 1, 0.5),
    logical = stats::rbinom(n, 1, 0.5) == 1,
    special = qv_doubles(n, 0.3)
  )
}

# Weights: NULL, or n finite nonnegative values of a valid type.
qv_valid_weights <- function(n) {
  switch(qv_pick(c("null", "null", "positive", "zeros", "ones", "mixed", "integer", "logical",
                   "compact", "extreme")),
    null = NULL,
    positive = stats::rexp(n) * 10^sample(-3:3, 1),
    zeros = numeric(n),
    ones = rep(1, n),
    mixed = sample(c(0, -0, 0.5, 2, 1e-310), n, replace = TRUE),
    integer = sample(0:3, n, replace = TRUE),
    logical = sample(c(TRUE, FALSE), n, replace = TRUE),
    compact = seq_len(n),
    extreme = sample(c(0, 5e-324, 1e300, .Machine$double.xmax), n, replace = TRUE)
  )
}

# ---------------------------------------------------------------------------
# The corpus of odd R objects: makers of (n, p), each giving one object.

# Two S4 classes, one with a slot only and one extending numeric, defined in
# a private environment so that nothing is added to the global one.
qv_s4_generators <- local({
  where <- new.env()
  assign(".packageName", ".GlobalEnv", envir = where)
  list(
    slots = methods::setClass("QvFuzzScore", representation(score = "numeric"), where = where,
                              package = ".GlobalEnv"),
    numeric = methods::setClass("QvFuzzNumeric", contains = "numeric", where = where,
                                package = ".GlobalEnv")
  )
})

qv_closure <- function() {
  f <- function(x, ...) x + 1
  environment(f) <- baseenv()
  f
}

qv_formula <- function() {
  f <- y ~ x + z
  environment(f) <- globalenv()
  f
}

qv_typed_vector <- function(type, k) {
  switch(type,
    logical = sample(c(TRUE, FALSE, NA), k, replace = TRUE),
    integer = sample(c(-2L:5L, NA, .Machine$integer.max), k, replace = TRUE),
    double = qv_doubles(k, 0.5),
    complex = complex(real = stats::rnorm(k), imaginary = sample(c(0, 1), k, replace = TRUE)),
    character = sample(c("a", "1", "0.5", NA, ""), k, replace = TRUE),
    raw = as.raw(sample(0:255, k, replace = TRUE)),
    list = as.list(qv_doubles(k))
  )
}

qv_types <- c("logical", "integer", "double", "complex", "character", "raw", "list")

qv_weird_makers <- list(
  null = function(n, p) NULL,
  na_logical = function(n, p) NA,
  na_integer = function(n, p) NA_integer_,
  na_double = function(n, p) NA_real_,
  na_character = function(n, p) NA_character_,
  na_complex = function(n, p) NA_complex_,
  true = function(n, p) TRUE,
  special_scalar = function(n, p) qv_pick(qv_special_doubles()),
  special_vector = function(n, p) sample(qv_special_doubles(), n, replace = TRUE),
  integer_extremes = function(n, p) qv_pick(list(0L, -1L, .Machine$integer.max, -.Machine$integer.max)),
  complex_scalar = function(n, p) 1 + 2i,
  string = function(n, p) qv_pick(list("a", "1", "")),
  raw_scalar = function(n, p) as.raw(7),
  empty = function(n, p) qv_pick(list(logical(0), integer(0), numeric(0), complex(0),
                                      character(0), raw(0), list())),
  typed_n = function(n, p) qv_typed_vector(qv_pick(qv_types), n),
  typed_near_n = function(n, p) qv_typed_vector(qv_pick(qv_types), max(0L, n + qv_pick(c(-1L, 1L, 2L)))),
  na_n = function(n, p) {
    v <- qv_typed_vector(qv_pick(setdiff(qv_types, c("raw", "list"))), n)
    is.na(v) <- seq_along(v)
    v
  },
  list_small = function(n, p) qv_pick(list(list(1), list(1, "a"), list(NULL))),
  data_frame = function(n, p) qv_pick(list(data.frame(), data.frame(a = seq_len(n)),
                                           as.data.frame(matrix(stats::runif(n * max(p, 1)), n)))),
  factor = function(n, p) factor(sample(c("a", "b", "c"), n, replace = TRUE)),
  typed_matrix = function(n, p) {
    v <- qv_typed_vector(qv_pick(qv_types), n * p)
    dim(v) <- c(n, p)
    v
  },
  typed_array = function(n, p) {
    k <- qv_pick(1:2)
    v <- qv_typed_vector(qv_pick(qv_types), n * p * k)
    dim(v) <- c(n, p, k)
    v
  },
  misshapen_matrix = function(n, p) {
    d <- qv_pick(list(c(n + 1L, p), c(n, p + 1L), c(0L, p), c(n, 0L), c(max(n - 1L, 0L), p)))
    matrix(qv_doubles(prod(d)), d[[1L]], d[[2L]])
  },
  column_matrix = function(n, p) matrix(stats::runif(n), n, 1L),
  compact_int = function(n, p) qv_pick(list(seq_len(n), 0:max(n - 1L, 0L), seq_len(n + 1L))),
  compact_real = function(n, p) as.numeric(seq_len(n)),
  sorted_wrapper = function(n, p) sort(stats::runif(n)),  # an ALTREP wrapper with sortedness
  classed = function(n, p) structure(stats::runif(n), class = "qv_odd", note = list(1, "a")),
  named = function(n, p) stats::setNames(stats::runif(n), rep("a", n)),
  date = function(n, p) as.Date("2020-01-01") + seq_len(n),
  time = function(n, p) as.POSIXct("2020-01-01", tz = "UTC") + seq_len(n),
  difftime = function(n, p) as.difftime(seq_len(n), units = "mins"),
  ts = function(n, p) stats::ts(stats::runif(max(n, 1L))),
  table = function(n, p) table(sample(letters[1:3], max(n, 1), replace = TRUE),
                               sample(letters[1:2], max(n, 1), replace = TRUE)),
  builtin = function(n, p) qv_pick(list(sum, `if`, `[`)),
  closure = function(n, p) qv_closure(),
  environment = function(n, p) qv_pick(list(emptyenv(), globalenv(),
                                            list2env(list(a = 1, b = "x")))),
  s4 = function(n, p) qv_pick(list(qv_s4_generators$slots(score = stats::runif(n)),
                                   qv_s4_generators$numeric(stats::runif(n)))),
  symbol = function(n, p) quote(qv_no_such_object),
  call = function(n, p) quote(stop("evaluated")),
  formula = function(n, p) qv_formula(),
  expression = function(n, p) expression(1 + 2, x),
  pairlist = function(n, p) pairlist(a = 1, b = 2),
  external_pointer = function(n, p) methods::new("externalptr")
)

# ---------------------------------------------------------------------------
# Targeted corruptions: a position, the value, and the outcome that must
# follow when it is the only corruption (NULL: any outcome is acceptable).
# Each maker returns NULL when it does not apply to the case.

qv_expect <- function(class, pattern) list(class = class, pattern = pattern)

qv_with_one <- function(v, value) {
  v <- qv_plain_double(v)
  v[sample.int(length(v), 1L)] <- value
  v
}

qv_targeted_makers <- list(
  X = list(
    extra_row = function(case) {
      d <- dim(case$args$X)
      list(value = matrix(stats::runif((d[[1L]] + 1L) * d[[2L]]), d[[1L]] + 1L, d[[2L]]),
           expect = qv_expect("Rcpp::exception", "fitted_values and outcome must have length"))
    },
    dropped_dim = function(case) {
      list(value = as.vector(case$args$X), expect = qv_expect("Rcpp::not_a_matrix", "matrix"))
    },
    three_d = function(case) {
      d <- dim(case$args$X)
      list(value = array(as.vector(case$args$X), c(d, 1L)),
           expect = qv_expect("Rcpp::not_a_matrix", "matrix"))
    },
    character = function(case) {
      list(value = matrix(as.character(case$args$X), nrow(case$args$X)),
           expect = qv_expect("Rcpp::not_compatible", "character"))
    },
    list_matrix = function(case) {
      list(value = matrix(as.list(as.vector(case$args$X)), nrow(case$args$X)),
           expect = qv_expect("Rcpp::not_compatible", "list"))
    },
    data_frame = function(case) {
      list(value = as.data.frame(unclass(case$args$X)),
           expect = qv_expect("Rcpp::not_compatible", "list"))
    },
    extra_column = function(case) {
      d <- dim(case$args$X)
      list(value = matrix(stats::runif(d[[1L]] * (d[[2L]] + 1L)), d[[1L]]), expect = "ok")
    }
  ),
  fitted_values = list(
    long = function(case) {
      list(value = c(case$args$fitted_values, 0.5),
           expect = qv_expect("Rcpp::exception", "fitted_values and outcome must have length"))
    },
    short = function(case) {
      if (!length(case$args$fitted_values)) return(NULL)
      list(value = case$args$fitted_values[-1L],
           expect = qv_expect("Rcpp::exception", "fitted_values and outcome must have length"))
    },
    character = function(case) {
      list(value = as.character(case$args$fitted_values),
           expect = qv_expect("Rcpp::not_compatible", "character"))
    }
  ),
  outcome = list(
    long = function(case) {
      list(value = c(case$args$outcome, 1),
           expect = qv_expect("Rcpp::exception", "fitted_values and outcome must have length"))
    },
    list = function(case) {
      list(value = as.list(case$args$outcome), expect = qv_expect("Rcpp::not_compatible", "list"))
    }
  ),
  cluster_index = list(
    out_of_range = function(case) {
      if (case$n == 0L) return(NULL)
      bad <- qv_pick(list(case$G, -1L, NA_integer_, .Machine$integer.max, 2^31, -2^31 - 1))
      list(value = qv_with_one(case$args$cluster_index, bad),
           expect = qv_expect("Rcpp::exception", "cluster_index\\[[0-9]+\\] = -?[0-9]+ is out of range"))
    },
    long = function(case) {
      list(value = c(as.integer(case$args$cluster_index), 0L),
           expect = qv_expect("Rcpp::exception", "cluster_index must have length"))
    },
    character = function(case) {
      list(value = as.character(case$args$cluster_index),
           expect = qv_expect("Rcpp::not_compatible", "character"))
    }
  ),
  n_clusters = list(
    below_one = function(case) {
      list(value = qv_pick(list(0L, 0, -1L, -2^31, NA_integer_, NA_real_, NaN, -Inf, Inf, 2^31, FALSE)),
           expect = qv_expect("Rcpp::exception", "n_clusters must be >= 1"))
    },
    too_few = function(case) {
      top <- max(case$cluster, -1L)
      if (top < 1L) return(NULL)
      list(value = top,
           expect = qv_expect("Rcpp::exception", "cluster_index\\[[0-9]+\\] = [0-9]+ is out of range"))
    },
    not_scalar = function(case) {
      list(value = qv_pick(list(integer(0), c(2L, 3L), numeric(0), rep(case$args$n_clusters, 2))),
           expect = qv_expect("Rcpp::not_compatible", "Expecting a single value"))
    },
    character = function(case) {
      list(value = as.character(case$args$n_clusters),
           expect = qv_expect("Rcpp::not_compatible", "character"))
    }
  ),
  prior_weights = list(
    bad_value = function(case) {
      n <- case$n
      if (n == 0L) return(NULL)
      w <- case$args$prior_weights
      if (is.null(w) || case$omit_weights) w <- rep(1, n)
      list(value = qv_with_one(w, qv_pick(list(-1, -5e-324, -0.5, -1e300, -Inf, Inf, NA_real_,
                                               NaN, NA_integer_, qv_signaling_nan()))),
           expect = qv_expect("Rcpp::exception", "prior_weights must be finite and nonnegative"))
    },
    wrong_length = function(case) {
      n <- case$n
      list(value = rep(1, qv_pick(c(n + 1L, n + 2L, if (n > 0L) 0L, if (n > 1L) n - 1L))),
           expect = qv_expect("Rcpp::exception", "prior_weights must have length"))
    },
    character = function(case) {
      list(value = rep("1", case$n),
           expect = qv_expect("Rcpp::not_compatible", "character"))
    },
    list = function(case) {
      list(value = as.list(rep(1, case$n)),
           expect = qv_expect("Rcpp::not_compatible", "list"))
    }
  )
)

# ---------------------------------------------------------------------------
# Cases

qv_valid_case <- function(routine) {
  larger <- stats::runif(1) < 0.1  # past the row blocks and vector widths of the kernels
  n <- if (larger) sample(7:40, 1L) else sample(0:6, 1L)
  p <- if (larger) sample(5:17, 1L) else sample(0:4, 1L)
  w <- qv_valid_weights(n)
  args <- list(X = qv_valid_matrix(n, p))
  G <- NA_integer_
  idx <- integer(0)
  if (routine == "cluster") {
    G <- if (stats::runif(1) < 0.1) {
      qv_pick(c(65535L, 65536L, 65537L, 1048576L, .Machine$integer.max))
    } else {
      sample.int(n + 2L, 1L)
    }
    idx <- if (G > 1000L) {
      as.integer(G - sample.int(3L, n, replace = TRUE))
    } else {
      sample.int(G, n, replace = TRUE) - 1L
    }
    cluster_form <- qv_pick(c("integer", "integer", "sorted", "double", "fraction", "compact"))
    if (cluster_form == "compact" && (n == 0L || G < n)) cluster_form <- "integer"
    args$cluster_index <- switch(cluster_form,
      integer = idx,
      sorted = sort(idx),
      double = as.double(idx),
      fraction = idx + 0.25,  # converted by truncation
      compact = 0:(n - 1L)
    )
    idx <- as.integer(args$cluster_index)
    args$n_clusters <- qv_pick(list(G, as.double(G), G + 0.75))
  }
  args$fitted_values <- qv_valid_fitted(n)
  args$outcome <- qv_valid_outcome(n)
  args["prior_weights"] <- list(w)
  list(routine = routine, args = args, omit_weights = is.null(w) && stats::runif(1) < 0.5,
       expect = "ok", corrupted = character(), n = n, p = p, G = G, cluster = idx)
}

# One fuzz case: a valid argument set, corrupted in 0 (30%), 1 (50%) or 2
# (20%) positions. A corruption is targeted (near-valid, with a known
# outcome) or drawn from the corpus of odd objects.
qv_fuzz_case <- function(routine, seed, index) {
  set.seed(seed + index)
  case <- qv_valid_case(routine)
  n <- case$n
  p <- case$p
  k <- sample(0:2, 1L, prob = c(0.3, 0.5, 0.2))
  positions <- sample(qv_routine_args[[routine]], k)
  for (pos in positions) {
    made <- NULL
    if (stats::runif(1) < 0.5) {
      makers <- qv_targeted_makers[[pos]]
      made <- makers[[sample.int(length(makers), 1L)]](case)
    }
    if (is.null(made)) {
      kind <- sample.int(length(qv_weird_makers), 1L)
      made <- list(value = qv_weird_makers[[kind]](n, p), expect = NULL,
                   name = names(qv_weird_makers)[[kind]])
    }
    case$args[pos] <- list(made$value)
    if (pos == "prior_weights") case$omit_weights <- FALSE
    case$corrupted <- c(case$corrupted, pos)
    case$expect <- if (k == 1L) made$expect else NULL
  }
  case$index <- index
  case
}

# Runs `count` cases of each routine in `routines`, with case indices
# from + 0, ..., from + count - 1. Returns the tally of outcomes and the
# failures (index, routine, corrupted positions, problems).
qv_fuzz_run <- function(routines = c("hc0", "cluster"), count = 1000L, seed = 20240607L,
                        from = 1L, progress = NULL) {
  old_seed <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
    get(".Random.seed", envir = globalenv())
  }
  on.exit(if (is.null(old_seed)) {
    rm(".Random.seed", envir = globalenv())
  } else {
    assign(".Random.seed", old_seed, envir = globalenv())
  })
  labels <- character()
  weighted_ok <- 0L
  calls <- 0L
  failures <- list()
  for (routine in routines) {
    for (index in seq.int(from, length.out = count)) {
      case <- qv_fuzz_case(routine, seed, index)
      checked <- qv_check_case(case)
      calls <- calls + 2L
      labels <- c(labels, paste(routine, checked$label, sep = " | "))
      if (checked$label == "ok" && checked$weighted) weighted_ok <- weighted_ok + 1L
      if (length(checked$problems)) {
        failures[[length(failures) + 1L]] <- list(routine = routine, index = index,
                                                  corrupted = case$corrupted,
                                                  problems = checked$problems)
      }
      if (!is.null(progress) && index %% progress == 0L) {
        message(sprintf("%s: %d cases done, %d failing cases so far", routine, index - from + 1L, length(failures)))
      }
    }
  }
  list(calls = calls, tally = table(labels), weighted_ok = weighted_ok, failures = failures)
}

qv_format_failures <- function(failures, seed, max = 10L) {
  shown <- utils::head(failures, max)
  lines <- vapply(shown, function(f) {
    sprintf("%s case %d (corrupted: %s; replay: qv_fuzz_case(\"%s\", %d, %d)):\n  %s", f$routine,
            f$index, paste(f$corrupted, collapse = ", "), f$routine, seed, f$index,
            paste(f$problems, collapse = "\n  "))
  }, character(1))
  paste(c(lines, if (length(failures) > max) sprintf("... and %d more", length(failures) - max)),
        collapse = "\n")
}

# ---------------------------------------------------------------------------
# One call for each error path of both routines, and successful calls, used
# by tools/gctorture.R and tools/valgrind.sh. `class` and `pattern` say which
# error each call must raise.

qv_error_paths <- function() {
  X <- matrix(c(1, -2, 0.5, 3, 0.25, -1, 2, 4), 4, 2)
  mu <- c(0.2, 0.5, 0.7, 0.9)
  y <- c(0, 1, 1, 0)
  w <- c(1, 2, 0, 0.5)
  cl <- c(1L, 0L, 1L, 2L)
  hc0 <- function(name, class, pattern, X. = X, mu. = mu, y. = y, w. = NULL) {
    list(name = paste("hc0:", name), routine = "hc0", class = class, pattern = pattern,
         args = list(X = X., fitted_values = mu., outcome = y., prior_weights = w.))
  }
  clu <- function(name, class, pattern, X. = X, cl. = cl, G. = 3L, mu. = mu, y. = y, w. = NULL) {
    list(name = paste("cluster:", name), routine = "cluster", class = class, pattern = pattern,
         args = list(X = X., cluster_index = cl., n_clusters = G., fitted_values = mu.,
                     outcome = y., prior_weights = w.))
  }
  lengths <- "fitted_values and outcome must have length"
  finite <- "prior_weights must be finite and nonnegative"
  range <- "is out of range"
  list(
    hc0("X not a matrix", "Rcpp::not_a_matrix", "matrix", X. = as.vector(X)),
    hc0("X a 3-d array", "Rcpp::not_a_matrix", "matrix", X. = array(X, c(4, 2, 1))),
    hc0("X character", "Rcpp::not_compatible", "character", X. = matrix(as.character(X), 4)),
    hc0("X a data frame", "Rcpp::not_compatible", "list", X. = as.data.frame(X)),
    hc0("fitted_values character", "Rcpp::not_compatible", "character", mu. = as.character(mu)),
    hc0("outcome a list", "Rcpp::not_compatible", "list", y. = as.list(y)),
    hc0("prior_weights character", "Rcpp::not_compatible", "character", w. = as.character(w)),
    hc0("prior_weights a function", "Rcpp::not_compatible", "closure", w. = qv_closure()),
    hc0("fitted_values length", "Rcpp::exception", lengths, mu. = mu[-1]),
    hc0("outcome length", "Rcpp::exception", lengths, y. = c(y, 1)),
    hc0("prior_weights length", "Rcpp::exception", "prior_weights must have length", w. = w[-1]),
    hc0("prior_weights negative", "Rcpp::exception", finite, w. = c(1, -1, 1, 1)),
    hc0("prior_weights NA", "Rcpp::exception", finite, w. = c(1, NA, 1, 1)),
    hc0("prior_weights NaN", "Rcpp::exception", finite, w. = c(1, 1, NaN, 1)),
    hc0("prior_weights Inf", "Rcpp::exception", finite, w. = c(1, 1, 1, Inf)),
    clu("X not a matrix", "Rcpp::not_a_matrix", "matrix", X. = as.vector(X)),
    clu("X a list matrix", "Rcpp::not_compatible", "list", X. = matrix(as.list(X), 4)),
    clu("cluster_index character", "Rcpp::not_compatible", "character", cl. = as.character(cl)),
    clu("n_clusters character", "Rcpp::not_compatible", "character", G. = "3"),
    clu("n_clusters of length 0", "Rcpp::not_compatible", "Expecting a single value", G. = integer(0)),
    clu("n_clusters of length 2", "Rcpp::not_compatible", "Expecting a single value", G. = c(3L, 4L)),
    clu("fitted_values raw list", "Rcpp::not_compatible", "list", mu. = list(0.2, 0.5, 0.7, 0.9)),
    clu("outcome an environment", "Rcpp::not_compatible", "environment", y. = new.env()),
    clu("prior_weights character", "Rcpp::not_compatible", "character", w. = as.character(w)),
    clu("fitted_values length", "Rcpp::exception", lengths, mu. = c(mu, 0.5)),
    clu("outcome length", "Rcpp::exception", lengths, y. = y[-1]),
    clu("cluster_index length", "Rcpp::exception", "cluster_index must have length", cl. = cl[-4]),
    clu("n_clusters zero", "Rcpp::exception", "n_clusters must be >= 1", G. = 0L),
    clu("n_clusters negative", "Rcpp::exception", "n_clusters must be >= 1", G. = -4),
    clu("n_clusters NA", "Rcpp::exception", "n_clusters must be >= 1", G. = NA_integer_),
    clu("cluster_index too large", "Rcpp::exception", range, cl. = c(1L, 0L, 3L, 2L)),
    clu("cluster_index negative", "Rcpp::exception", range, cl. = c(1L, 0L, 1L, -1L)),
    clu("cluster_index NA", "Rcpp::exception", range, cl. = c(NA, 0L, 1L, 2L)),
    clu("scratch size", "std::length_error", "max_size",
        X. = matrix(0, 0, 2^16), cl. = integer(0), G. = 2^30, mu. = numeric(0), y. = numeric(0)),
    clu("prior_weights length", "Rcpp::exception", "prior_weights must have length", w. = c(w, 1)),
    clu("prior_weights negative", "Rcpp::exception", finite, w. = c(1, 1, -0.5, 1)),
    clu("prior_weights NaN", "Rcpp::exception", finite, w. = c(NaN, 1, 1, 1)),
    clu("prior_weights -Inf", "Rcpp::exception", finite, w. = c(1, -Inf, 1, 1))
  )
}

qv_success_calls <- function() {
  X <- matrix(c(1, -2, 0.5, 3, 0.25, -1, 2, 4, 1, 1, 1, 1), 4, 3)
  mu <- c(0.2, 0.5, 0.7, 0.9)
  y <- c(0, 1, 1, 0)
  w <- c(1, 2, 0, 0.5)
  list(
    list(name = "hc0: unweighted", routine = "hc0",
         args = list(X = X, fitted_values = mu, outcome = y, prior_weights = NULL)),
    list(name = "hc0: weighted", routine = "hc0",
         args = list(X = X, fitted_values = mu, outcome = y, prior_weights = w)),
    list(name = "cluster: unweighted", routine = "cluster",
         args = list(X = X, cluster_index = c(2L, 0L, 2L, 1L), n_clusters = 4L,
                     fitted_values = mu, outcome = y, prior_weights = NULL)),
    list(name = "cluster: weighted, 70000 clusters", routine = "cluster",
         args = list(X = X, cluster_index = c(69999L, 3L, 69999L, 65536L), n_clusters = 70000L,
                     fitted_values = mu, outcome = y, prior_weights = w))
  )
}
