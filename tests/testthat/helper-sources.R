# Fixtures for rows read from sources: one simulated data set large enough
# for several blocks of rows, and writers that store it as Parquet files or
# SQLite tables cut in chosen places.

# n rows with a numeric and a three-level factor regressor, weights (some
# zero), an offset, clusters not sorted, a row order key, and a few NAs.
source_data <- function(n = 150000L) {
  with_seed(7L, {
    d <- data.frame(key = seq_len(n), x = rnorm(n), f = sample(c("b", "a", "c"), n, TRUE),
                    id = sample(400L, n, TRUE), w = sample(c(0, 0.5, 1, 2), n, TRUE, c(0.05, 0.3, 0.4, 0.25)),
                    off = runif(n, -0.2, 0.2), stringsAsFactors = FALSE)
    d$y <- as.numeric(runif(n) < plogis(-0.4 + 0.9 * d$x + 0.6 * (d$f == "c") + d$off))
    d$x[c(11L, 70000L)[c(11L, 70000L) <= n]] <- NA
    d
  })
}

source_formula <- y ~ x + f + offset(off)

# The package's fitters, for the tests that every model passes.
fitters <- list(logit_ls = logit_ls, logit_ml = logit_ml)

skip_without <- function(...) {
  for (pkg in c(...)) skip_if_not_installed(pkg)
}

# The rows of d cut after the rows in `cuts`, one Parquet file per part,
# each written in row groups of `group` rows.
parquet_parts <- function(d, cuts = integer(0), group = 65536L) {
  bounds <- c(0L, cuts, nrow(d))
  vapply(seq_len(length(bounds) - 1L), function(i) {
    path <- tempfile(fileext = ".parquet")
    nanoparquet::write_parquet(d[seq.int(bounds[i] + 1L, bounds[i + 1L]), , drop = FALSE], path,
                               options = nanoparquet::parquet_options(num_rows_per_row_group = as.integer(group)))
    path
  }, "")
}

# A SQLite database file holding d as table "t"; returns its path.
sqlite_file <- function(d, table = "t") {
  path <- tempfile(fileext = ".sqlite")
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  on.exit(DBI::dbDisconnect(con))
  DBI::dbWriteTable(con, table, d)
  path
}

sqlite_opener <- function(path) function() DBI::dbConnect(RSQLite::SQLite(), path)

# A fit to a source by `fitter` (logit_ls() or logit_ml()), its
# coefficients and covariances as one list, for comparing bits.
source_results <- function(data, types = c("HC0", "HC3", "HC5", "CR1", "CR2"), formula = source_formula,
                           fitter = logit_ls, ...) {
  fit <- fitter(formula, data = data, weights = w, cluster = ~ id, ...)
  c(list(coef = coef(fit), rss = deviance(fit), J = fit$J, satterthwaite = robust_coef_test(fit)$df),
    lapply(stats::setNames(types, types), function(t) vcov(fit, type = t)))
}

# A function that connects to the tests' PostgreSQL server (which the test
# command starts: tools/postgres.sh), or a skip when there is none.
postgres_opener <- function() {
  port <- Sys.getenv("QUORVANTIS_PG_PORT")
  if (!nzchar(port)) skip("no PostgreSQL server: the test command starts one with tools/postgres.sh")
  skip_without("RPostgreSQL")
  function() DBI::dbConnect(RPostgreSQL::PostgreSQL(), dbname = "quorvantis", host = "localhost",
                            port = as.integer(port), user = "quorvantis", password = "quorvantis")
}

# d as a table of a fresh name in the database that `open` connects to;
# returns the name, and drops the table when the calling test ends.
database_table <- function(open, d, env = parent.frame()) {
  name <- paste0("t", as.integer(Sys.time()), sample(1e6, 1L))
  con <- open()
  # RPostgreSQL writes doubles as text of 15 significant digits, which loses
  # bits; written as 17 digits, the server reads them back exactly
  DBI::dbCreateTable(con, name, d)
  exact <- d
  for (j in which(vapply(d, is.double, NA))) exact[[j]] <- ifelse(is.na(d[[j]]), NA, sprintf("%.17g", d[[j]]))
  DBI::dbWriteTable(con, name, exact, append = TRUE, row.names = FALSE)
  DBI::dbDisconnect(con)
  withr_defer <- function() {
    con <- open()
    DBI::dbRemoveTable(con, name)
    DBI::dbDisconnect(con)
  }
  do.call(on.exit, list(substitute(f(), list(f = withr_defer)), add = TRUE), envir = env)
  name
}
