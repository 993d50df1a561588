# Recognising a fitted model as a least-squares fit of a logistic mean and
# collecting what the sandwich needs from it: the design matrix X (columns
# of the non-aliased coefficients), the final fitted means, the outcome and
# the prior weights, one entry per row the model kept, plus what is needed
# to line a cluster up with those rows (the fit, its na.action) and the
# model frame, whose factors name cells in messages.

supported_models <- paste0(
  "logit_ls and logit_ml fits, glm fits with family = binomial(link = \"logit\"), ",
  "quasibinomial(link = \"logit\"), gaussian(link = \"logit\") or ",
  "quasi(link = \"logit\", variance = \"constant\"), and nls fits of the form ",
  "y ~ plogis(<expression linear in the parameters>)"
)

model_data <- function(x) {
  if (inherits(x, "quorvantis_memory_fit")) return(memory_fit_data(x))
  if (inherits(x, "quorvantis_source_fit")) return(source_fit_data(x))
  if (inherits(x, "glm")) return(glm_data(x))
  if (inherits(x, "nls")) return(nls_data(x))
  abort("unsupported_model",
        "Supported models are ", supported_models, "; got an object of class ",
        name_list(class(x)), ". For a design matrix and fitted means use vcov_logit().")
}

# ---------------------------------------------------------------------------
# Fits of the package in memory keep their design matrix, so nothing is
# rebuilt. `weights` are the kernel weights of the fit's model (R/models.R)
# and `prior` the prior weights, which decide the rows that take part.

# (The diagnostics take a separated fit's rows too: `inference` FALSE.)
memory_fit_data <- function(x, inference = TRUE) {
  if (inference) refuse_separated(x, describe_cells(x$model, x$separation$rows, x$y))
  aliased <- is.na(x$coefficients)
  X <- x$x
  if (any(aliased)) X <- X[, !aliased, drop = FALSE]
  if (!isTRUE(x$converged)) {
    warn("not_converged", "The ", fit_label(x), " has not converged; its robust covariance is not reliable.")
  }
  list(X = X, fitted = x$fitted.values, y = x$y,
       weights = model_of(x)$kernel_weights(x$prior.weights, x$fitted.values), prior = x$prior.weights,
       coef_names = colnames(X), aliased = names(x$coefficients)[aliased], fit = x,
       na_action = x$na.action, frame = x$model)
}

# A fit to rows read from a source: no rows in memory; its estimators read
# its snapshot (source_vcov(), source_inference_parts()).
source_fit_data <- function(x) {
  refuse_separated(x, paste0("row(s) ", name_list(x$separation$rows, quote = FALSE), " of those taking part"))
  if (!isTRUE(x$converged)) {
    warn("not_converged", "The ", fit_label(x), " has not converged; its robust covariance is not reliable.")
  }
  list(source = x, coef_names = names(x$coefficients), aliased = character(0), fit = x, na_action = NULL,
       frame = NULL)
}

# ---------------------------------------------------------------------------
# glm

family_label <- function(fam) {
  if (!is.list(fam) || is.null(fam$family)) return("<unknown>")
  extra <- if (identical(fam$family, "quasi") && !is.null(fam$varfun)) {
    sprintf(", variance = \"%s\"", fam$varfun)
  } else ""
  sprintf("%s(link = \"%s\"%s)", fam$family, fam$link, extra)
}

# TRUE for gaussian(link = "logit") and quasi(link = "logit", variance =
# "constant"): least squares with the logistic function as inverse link. The
# inverse link is also checked numerically, so a hand-made family that only
# calls itself "logit" is not taken for one.
is_logit_least_squares <- function(fam) {
  if (!is.list(fam) || !is.character(fam$family) || !identical(fam$link, "logit")) return(FALSE)
  least_squares <- identical(fam$family, "gaussian") ||
    (identical(fam$family, "quasi") && identical(fam$varfun, "constant"))
  if (!least_squares || !is.function(fam$linkinv)) return(FALSE)
  probe <- c(-30, -2.5, -0.1, 0, 0.7, 4, 30)
  isTRUE(all.equal(fam$linkinv(probe), stats::plogis(probe), tolerance = 1e-12))
}

glm_data <- function(x) {
  if (!is_logit_least_squares(x$family) && !is_logit_ml_family(x$family)) {
    abort("unsupported_model",
          "Supported models are ", supported_models, "; this glm has family ",
          family_label(x$family), ".")
  }
  mu <- x$fitted.values
  # model.matrix() returns the stored design when the fit kept it (x = TRUE),
  # and rebuilds it from the model frame otherwise (the slow part on big fits).
  X <- tryCatch(stats::model.matrix(x), error = function(e) {
    abort("no_design",
          "Cannot rebuild the design matrix of this glm fit (", conditionMessage(e), "). ",
          "Refit it with model = TRUE (the default) or x = TRUE, or with its data available.")
  })
  if (!is.matrix(X) || nrow(X) != length(mu)) {
    abort("no_design",
          "The design matrix rebuilt from this glm fit has ", NROW(X), " rows but the fit has ",
          length(mu), " fitted values; has its data changed since it was fitted?")
  }
  cf <- stats::coef(x)
  if (ncol(X) != length(cf)) {
    abort("no_design", "The design matrix rebuilt from this glm fit has ", ncol(X),
          " columns but the fit has ", length(cf), " coefficients.")
  }
  aliased <- is.na(cf)
  if (any(aliased)) X <- X[, !aliased, drop = FALSE]  # no copy of a big X otherwise
  y <- x$y
  if (is.null(y)) {
    y <- tryCatch(stats::model.response(stats::model.frame(x)), error = function(e) {
      abort("no_design", "Cannot recover the outcome of this glm fit (", conditionMessage(e), ").")
    })
  }
  if (!isTRUE(x$converged)) {
    warn("not_converged", "The glm fit has not converged; its robust covariance is not reliable.")
  }
  if (is_logit_ml_family(x$family)) refuse_separated_glm(x, X, as.vector(y), mu)
  # Fitted without weights, its prior weights are all 1: the unweighted sums
  # then (as prepare_rows() would find), without two passes over them.
  # (binomial counts cbind(s, f) make prior weights of glm's own)
  unweighted <- is.data.frame(x$model) && is.null(stats::model.weights(x$model)) &&
    is.null(dim(stats::model.response(x$model)))
  prior <- if (unweighted) NULL else x$prior.weights
  list(X = X, fitted = mu, y = y, weights = model_of(x)$kernel_weights(prior, mu), prior = prior,
       coef_names = colnames(X), aliased = names(cf)[aliased], fit = x,
       na_action = x$na.action, frame = if (is.data.frame(x$model)) x$model)
}

# A binomial glm stops where the deviance changes little, also when its
# coefficients run to infinity (separation): glm() then warns at most that
# fitted probabilities are 0 or 1. The fit is refused, as a logit_ml() fit
# would be, when one more Newton step from its estimates would still move
# the linear predictor of rows whose fitted means are near their outcomes
# (0 or 1) by 0.1 or more towards them (runaway_moves()): at a minimum every
# step is small. One kernel call, made only when some mean is near 0 or 1.
refuse_separated_glm <- function(x, X, y, mu) {
  if (!isTRUE(min(mu) < runaway_mean || max(mu) > 1 - runaway_mean)) return(invisible())
  w <- x$prior.weights
  keep <- w > 0
  Xk <- X[keep, , drop = FALSE]
  yk <- y[keep]
  muk <- unname(mu[keep])
  J <- sandwich_hc0_logit_accumulate(Xk, muk, yk, ml_kernel_weights(w[keep], muk))$J
  g <- drop(crossprod(Xk, w[keep] * (yk - muk))) / nrow(Xk)
  step <- damped_step(J, g, 0)
  if (is.null(step)) step <- damped_step(J, g, 1e-8)
  runaway <- runaway_moves(Xk, yk, muk, step)
  if (!length(runaway$rows)) return(invisible())
  rows <- which(keep)[runaway$rows]
  coefs <- colnames(X)[runaway_coefficients(Xk, runaway$rows, step)]
  rest <- Xk[-runaway$rows, , drop = FALSE]
  x$separation <- list(rows = rows, coefficients = coefs, confirmed = TRUE,
                       unidentified = colnames(X)[unidentified_columns(crossprod(rest))])
  refuse_separated(x, if (is.data.frame(x$model)) describe_cells(x$model, rows, y)
                      else paste0("row(s) ", name_list(rows, max = 8L, quote = FALSE)))
}

# ---------------------------------------------------------------------------
# nls
#
# An nls fit is accepted when its formula is `lhs ~ plogis(eta)` with
# `plogis` being stats::plogis called with its one default argument, and
# `eta` is, syntactically, linear in the parameters: built with + and - from
# terms that are a parameter times (or divided by) parameter-free
# expressions, a parameter-free matrix times a vector-valued parameter
# (`X %*% b`, also inside drop(), c(), as.vector() or as.numeric()), or
# parameter-free terms (an offset). The column of X for a parameter is its
# parameter-free multiplier evaluated in the fit's environment (for a
# vector parameter b of length k, whose elements nls names b1, ..., bk, the
# k columns of its matrix). As a final check the gradient nls itself holds
# must equal X * mu * (1 - mu) (times sqrt(weights), as nls stores it).

nls_data <- function(x) {
  refuse <- function(...) {
    abort("unsupported_model", "This nls fit is not recognised as a logistic mean: ", ...,
          ". Supported models are ", supported_models, ".")
  }
  if (identical(x$call$algorithm, "plinear")) refuse("the \"plinear\" algorithm is not supported")
  form <- stats::formula(x)
  if (length(form) != 3L) refuse("its formula has no left-hand side")
  rhs <- strip_parens(form[[3L]])
  if (!is_plogis_call(rhs, environment(form))) {
    refuse("the right-hand side of its formula is not plogis(<linear predictor>)")
  }
  coef_names <- names(stats::coef(x))
  eta <- strip_parens(rhs[[2L]])
  pars <- nls_parameters(coef_names, all.vars(eta))
  missing_pars <- setdiff(coef_names, unlist(lapply(names(pars), function(p) element_names(p, pars[[p]]))))
  if (length(missing_pars)) {
    refuse("parameter(s) ", name_list(missing_pars), " do not appear by name in the linear predictor")
  }
  form_lin <- linear_form(eta, names(pars)[pars == 0L], names(pars)[pars > 0L])
  if (is.null(form_lin)) refuse("its linear predictor is not linear in the parameters")
  env <- x$m$getEnv()
  mu <- as.vector(x$m$fitted())
  n <- length(mu)
  X <- matrix(0, nrow = n, ncol = length(coef_names), dimnames = list(NULL, coef_names))
  for (p in names(pars)) {
    columns <- eval(form_lin$coef[[p]], env)
    k <- max(1L, pars[[p]])
    ok <- (is.numeric(columns) || is.logical(columns)) &&
      (if (pars[[p]] > 0L) NROW(columns) %in% c(1L, n) && NCOL(columns) == k
       else is.null(dim(columns)) && length(columns) %in% c(1L, n))
    if (!ok) {
      refuse("the multiplier of parameter '", p, "' does not evaluate to a numeric ",
             if (pars[[p]] > 0L) sprintf("matrix of %d rows and %d columns", n, k)
             else sprintf("vector of length %d", n))
    }
    X[, element_names(p, pars[[p]])] <- columns
  }
  w <- x$weights
  sw <- if (is.null(w)) 1 else sqrt(w)
  grad <- x$m$gradient()
  expected <- X * (sw * mu * (1 - mu))
  if (!identical(dim(grad), dim(expected)) ||
      !isTRUE(all.equal(unname(grad), unname(expected), tolerance = 1e-5))) {
    refuse("the gradient of the fit does not match that of plogis(<linear predictor>)")
  }
  if (!isTRUE(x$convInfo$isConv)) {
    warn("not_converged", "The nls fit has not converged; its robust covariance is not reliable.")
  }
  list(X = X, fitted = mu, y = as.numeric(x$m$lhs()), weights = if (is.null(w)) NULL else as.vector(w),
       coef_names = coef_names, aliased = character(0), fit = x, na_action = x$na.action,
       frame = NULL)
}

# The parameters of an nls fit as they appear in its formula, with their
# lengths: 0 for a scalar (its coefficient has the parameter's name), k for
# a vector parameter whose k coefficients nls names p1, ..., pk (a
# variable of the formula is one when those names are coefficients and do
# not appear in the formula themselves).
nls_parameters <- function(coef_names, vars) {
  out <- integer(0)
  for (v in vars) {
    if (v %in% coef_names) {
      out[[v]] <- 0L
      next
    }
    k <- 0L
    while (paste0(v, k + 1L) %in% coef_names) k <- k + 1L
    # (not when its elements' names appear themselves: then they are scalars)
    if (k > 0L && !any(element_names(v, k) %in% vars)) out[[v]] <- k
  }
  out
}

element_names <- function(p, k) if (k == 0L) p else paste0(p, seq_len(k))

strip_parens <- function(e) {
  while (is.call(e) && identical(e[[1L]], as.name("(")) && length(e) == 2L) e <- e[[2L]]
  e
}

is_plogis_call <- function(e, env) {
  if (!is.call(e) || length(e) != 2L) return(FALSE)
  arg_name <- names(e)[2L]
  if (!is.null(arg_name) && !arg_name %in% c("", "q")) return(FALSE)
  f <- e[[1L]]
  if (identical(f, quote(stats::plogis))) return(TRUE)
  if (!identical(f, as.name("plogis"))) return(FALSE)
  fun <- tryCatch(get("plogis", envir = env, mode = "function"), error = function(e) NULL)
  identical(fun, stats::plogis)
}

# The linear form of `e` in the scalar parameters `pars` and the vector
# parameters `vec`: list(coef = named list of parameter-free multiplier
# expressions, one per parameter present; a matrix for a vector parameter),
# or NULL when `e` is not (recognisably) linear. Parameter-free parts are
# offsets and are not kept.
linear_form <- function(e, pars, vec = character(0)) {
  has_par <- function(z) any(all.vars(z) %in% c(pars, vec))
  if (!has_par(e)) return(list(coef = list()))
  if (is.name(e)) {
    if (!as.character(e) %in% pars) return(NULL)  # a vector parameter on its own
    return(list(coef = stats::setNames(list(1), as.character(e))))
  }
  if (!is.call(e) || !is.name(e[[1L]])) return(NULL)
  op <- as.character(e[[1L]])
  args <- as.list(e)[-1L]
  if (op %in% c("(", "drop", "c", "as.vector", "as.numeric") && length(args) == 1L &&
      is.null(names(args))) {
    return(linear_form(args[[1L]], pars, vec))
  }
  if (op == "%*%" && length(args) == 2L) {
    if (!has_par(args[[1L]]) && is.name(args[[2L]]) && as.character(args[[2L]]) %in% vec) {
      return(list(coef = stats::setNames(list(args[[1L]]), as.character(args[[2L]]))))
    }
    return(NULL)
  }
  if (op %in% c("+", "-") && length(args) == 1L) {
    inner <- linear_form(args[[1L]], pars, vec)
    return(if (op == "-") scale_form(inner, -1) else inner)
  }
  if (op %in% c("+", "-") && length(args) == 2L) {
    a <- linear_form(args[[1L]], pars, vec)
    b <- linear_form(args[[2L]], pars, vec)
    if (is.null(a) || is.null(b)) return(NULL)
    if (op == "-") b <- scale_form(b, -1)
    return(add_forms(a, b))
  }
  if (op == "*" && length(args) == 2L) {
    if (!has_par(args[[1L]])) return(scale_form(linear_form(args[[2L]], pars, vec), args[[1L]]))
    if (!has_par(args[[2L]])) return(scale_form(linear_form(args[[1L]], pars, vec), args[[2L]]))
    return(NULL)
  }
  if (op == "/" && length(args) == 2L && !has_par(args[[2L]])) {
    return(scale_form(linear_form(args[[1L]], pars, vec), call("/", 1, args[[2L]])))
  }
  NULL
}

scale_form <- function(form, factor) {
  if (is.null(form)) return(NULL)
  form$coef <- lapply(form$coef, function(m) {
    if (identical(m, 1)) factor
    else if (identical(factor, -1)) call("-", m)
    else call("*", factor, m)
  })
  form
}

add_forms <- function(a, b) {
  for (p in names(b$coef)) {
    a$coef[[p]] <- if (is.null(a$coef[[p]])) b$coef[[p]] else call("+", a$coef[[p]], b$coef[[p]])
  }
  a
}
