# Builds Quorvantis with several compilers and optimisation settings, computes
# both kernels on one fixed corpus of cases in a fresh R process per build,
# and checks that every build gives the same bits: a digest of the serialised
# results is printed per build, and the script exits with status 1 when two
# digests differ (after listing the first cases that differ).
#
#   Rscript tools/flag-builds.R [--quick] [--flavours=a,b,...] [--jobs=N] [--keep]
#
# --quick     only gcc-default, gcc-O3-native and gcc-portable
# --flavours  a comma-separated subset of the flavours below
# --jobs      builds run side by side (default 2)
# --keep      keep the temporary directory (source copies, libraries, logs)
#
# Flavours (compiler flags reach the package through a private Makevars file
# named by R_MAKEVARS_USER; "default" keeps R's own CXXFLAGS):
#   gcc-O0, gcc-default, gcc-O3-native, clang-O0, clang-default,
#   clang-O3-native (clang++-14), gcc-O3-native-fp-contract (adds
#   -ffp-contract=fast, which the package's configure must override), and,
#   when the source has a portable-only switch, gcc-portable (R's default
#   flags with QUORVANTIS_PORTABLE_ONLY defined).
#
# The corpus: n in 0..300, p in 0..12, no weights or positive, zero, one and
# mixed weights, G from 1 to well above n (up to 2^31 - 1, so both passes of
# the cluster sort run), unsorted cluster indices, values from subnormal to
# near the largest double. No case mixes NA with NaN or with values that can
# produce a NaN (infinities, overflow): which payload survives an operation on
# two NaNs depends on the operand order the compiler picks.

args <- commandArgs(trailingOnly = TRUE)
opt <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit)) sub("^[^=]*=", "", hit[[length(hit)]]) else default
}
known <- "^--(quick|keep|flavours=.*|jobs=.*)$"
if (any(!grepl(known, args))) {
  stop("unknown argument(s): ", paste(args[!grepl(known, args)], collapse = " "))
}
quick <- "--quick" %in% args
keep <- "--keep" %in% args
jobs <- as.integer(opt("jobs", "2"))

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[[1L]])
root <- normalizePath(file.path(dirname(script), ".."))
rbin <- file.path(R.home("bin"), "R")
rscript <- file.path(R.home("bin"), "Rscript")

portable_switch <- any(grepl("QUORVANTIS_PORTABLE_ONLY",
                             unlist(lapply(list.files(file.path(root, "src"), full.names = TRUE,
                                                      pattern = "\\.(cpp|h|hpp)$"),
                                           readLines, warn = FALSE)), fixed = TRUE))
flavours <- list(
  "gcc-O0" = list(cxx = "g++", flags = "-g -O0"),
  "gcc-default" = list(cxx = NULL, flags = NULL),
  "gcc-O3-native" = list(cxx = "g++", flags = "-g -O3 -march=native"),
  "clang-O0" = list(cxx = "clang++-14", flags = "-g -O0"),
  "clang-default" = list(cxx = "clang++-14", flags = NULL),
  "clang-O3-native" = list(cxx = "clang++-14", flags = "-g -O3 -march=native"),
  "gcc-O3-native-fp-contract" = list(cxx = "g++", flags = "-g -O3 -march=native -ffp-contract=fast")
)
if (portable_switch) {
  r_flags <- system2(rbin, c("CMD", "config", "CXXFLAGS"), stdout = TRUE,
                     env = "R_MAKEVARS_USER=/dev/null")
  flavours[["gcc-portable"]] <- list(cxx = "g++", flags = paste(r_flags, "-DQUORVANTIS_PORTABLE_ONLY"))
}
chosen <- if (quick) c("gcc-default", "gcc-O3-native", "gcc-portable") else names(flavours)
if (!is.null(opt("flavours", NULL))) chosen <- strsplit(opt("flavours", ""), ",", fixed = TRUE)[[1L]]
if (!all(chosen %in% names(flavours))) {
  stop("unknown flavour(s): ", paste(setdiff(chosen, names(flavours)), collapse = ", "),
       "; known: ", paste(names(flavours), collapse = ", "))
}
if (length(chosen) < 2L) stop("choose at least two flavours")
flavours <- flavours[chosen]
for (f in flavours) {
  if (!is.null(f$cxx) && !nzchar(Sys.which(f$cxx))) stop(f$cxx, " is not installed")
}

# Outside R's session directory, which R removes when it exits (--keep).
work <- tempfile("quorvantis-flag-builds-", tmpdir = Sys.getenv("TMPDIR", "/tmp"))
dir.create(work)
# Ends the script, removing the temporary directory unless --keep was given.
finish <- function(status) {
  if (keep) cat("flag-builds: kept", work, "\n") else unlink(work, recursive = TRUE)
  quit(status = status)
}
cat(sprintf("flag-builds: %d flavours in %s\n", length(flavours), work))

# ---------------------------------------------------------------------------
# The corpus

make_corpus <- function(seed = 20240607L, per_routine = 500L) {
  set.seed(seed)
  ns <- c(0L, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 12L, 15L, 16L, 17L, 31L, 32L, 33L, 64L, 100L,
          127L, 128L, 255L, 299L, 300L)
  moderate <- function(k) stats::rnorm(k) * 10^sample(-3:3, k, replace = TRUE)
  wide <- function(k) {
    sample(c(-1, 1), k, replace = TRUE) * 10^stats::runif(k, -323, 308)
  }
  sprinkle <- function(v, what, rate = 0.05) {
    hit <- stats::runif(length(v)) < rate
    v[hit] <- if (length(what) == 1L) what else sample(what, sum(hit), replace = TRUE)
    v
  }
  # values of X, fitted values, outcomes and weights for one style
  draw <- function(style, n, p) {
    x <- switch(style,
      unit = c(rep(1, n), stats::rnorm(n * max(p - 1L, 0L)))[seq_len(n * p)],
      moderate = moderate(n * p),
      mixed = sprinkle(moderate(n * p), wide(n * p), 0.1),
      wide = wide(n * p),
      na = sprinkle(moderate(n * p), NA_real_, 0.5 / max(n, 1)),
      nan = sprinkle(moderate(n * p), NaN, 0.5 / max(n, 1)),
      inf = sprinkle(moderate(n * p), c(Inf, -Inf), 0.5 / max(n, 1)))
    mu <- switch(style,
      unit = stats::plogis(stats::rnorm(n)),
      moderate = stats::runif(n, -0.5, 1.5),
      mixed = sprinkle(stats::runif(n), wide(n), 0.1),
      wide = wide(n),
      na = sprinkle(stats::runif(n), NA_real_, 0.5 / max(n, 1)),
      nan = sprinkle(stats::runif(n), NaN, 0.5 / max(n, 1)),
      inf = sprinkle(stats::runif(n), c(Inf, -Inf), 0.5 / max(n, 1)))
    y <- switch(style,
      unit = as.double(stats::rbinom(n, 1, 0.5)),
      moderate = moderate(n),
      mixed = sprinkle(as.double(stats::rbinom(n, 1, 0.5)), wide(n), 0.1),
      wide = wide(n),
      na = sprinkle(as.double(stats::rbinom(n, 1, 0.5)), NA_real_, 0.5 / max(n, 1)),
      nan = sprinkle(as.double(stats::rbinom(n, 1, 0.5)), NaN, 0.5 / max(n, 1)),
      inf = sprinkle(as.double(stats::rbinom(n, 1, 0.5)), c(Inf, -Inf), 0.5 / max(n, 1)))
    # Extreme weights can overflow (w * w), and a NaN made from an infinity
    # must not meet an NA or a NaN of the input: not in the "na" and "nan" styles.
    weight_kinds <- c("none", "none", "positive", "zeros", "ones", "mixed",
                      if (!style %in% c("na", "nan")) "extreme")
    w <- switch(sample(weight_kinds, 1L),
      none = NULL,
      positive = stats::rexp(n) * 10^sample(-5:5, 1L),
      zeros = numeric(n),
      ones = rep(1, n),
      mixed = sample(c(0, -0, 0.25, 1, 3, 1e-3), n, replace = TRUE),
      extreme = if (style %in% c("wide", "mixed")) {
        abs(wide(n))
      } else {
        sample(c(0, 5e-324, 1e-310, 1e-200, 1e200), n, replace = TRUE)
      })
    list(X = matrix(x, n, p), fitted_values = mu, outcome = y, prior_weights = w)
  }
  styles <- c("unit", "unit", "moderate", "moderate", "mixed", "wide", "na", "nan", "inf")
  cases <- list()
  for (routine in c("hc0", "cluster")) {
    for (k in seq_len(per_routine)) {
      n <- sample(ns, 1L)
      p <- sample(0:12, 1L)
      style <- sample(styles, 1L)
      a <- draw(style, n, p)
      if (routine == "cluster") {
        G <- switch(sample(c("one", "few", "about_n", "above_n", "large"), 1L),
          one = 1L,
          few = sample(2:5, 1L),
          about_n = max(1L, n + sample(-2:2, 1L)),
          above_n = n + sample(1:60, 1L),
          large = sample(c(65535L, 65536L, 65537L, 70000L, 1000000L, .Machine$integer.max), 1L))
        idx <- if (G > 1e6) {
          as.integer(sample(c(0, 1, 65535, 65536, 1e6, G - 1), n, replace = TRUE))
        } else {
          sample.int(G, n, replace = TRUE) - 1L
        }
        if (stats::runif(1) < 0.1) idx <- sort(idx)
        a <- list(X = a$X, cluster_index = idx, n_clusters = G, fitted_values = a$fitted_values,
                  outcome = a$outcome, prior_weights = a$prior_weights)
      }
      cases[[length(cases) + 1L]] <- list(routine = routine, style = style, args = a)
    }
  }
  cases
}

corpus <- make_corpus()
corpus_file <- file.path(work, "corpus.rds")
saveRDS(corpus, corpus_file, version = 2)
cat(sprintf("flag-builds: corpus of %d cases (%d HC0, %d cluster)\n", length(corpus),
            sum(vapply(corpus, function(x) x$routine == "hc0", logical(1))),
            sum(vapply(corpus, function(x) x$routine == "cluster", logical(1)))))

# ---------------------------------------------------------------------------
# Builds

copy_tree <- function(from, to) {
  files <- list.files(from, recursive = TRUE, all.files = TRUE, no.. = TRUE)
  files <- files[!grepl("^\\.git/|^src/.*\\.(o|so|dll)$|^src/Makevars$|\\.Rcheck/", files)]
  for (d in unique(dirname(files))) dir.create(file.path(to, d), recursive = TRUE, showWarnings = FALSE)
  ok <- file.copy(file.path(from, files), file.path(to, files), copy.mode = TRUE)
  if (!all(ok)) stop("could not copy ", paste(files[!ok], collapse = ", "))
}

build <- function(name) {
  f <- flavours[[name]]
  dir <- file.path(work, name)
  dir.create(file.path(dir, "src"), recursive = TRUE)
  dir.create(file.path(dir, "lib"))
  copy_tree(root, file.path(dir, "src"))
  makevars <- file.path(dir, "Makevars")
  lines <- character()
  if (!is.null(f$cxx)) {
    lines <- c(lines, sprintf("CXX = %s -std=gnu++14", f$cxx),
               sprintf("CXX%s = %s", c(11, 14, 17, 20), f$cxx))
  }
  if (!is.null(f$flags)) {
    lines <- c(lines, sprintf("CXXFLAGS = %s", f$flags),
               sprintf("CXX%sFLAGS = %s", c(11, 14, 17, 20), f$flags))
  }
  writeLines(lines, makevars)
  log <- file.path(dir, "build.log")
  t0 <- proc.time()[["elapsed"]]
  status <- system2(rbin, c("CMD", "INSTALL", "--no-test-load", paste0("--library=", file.path(dir, "lib")),
                            shQuote(file.path(dir, "src"))),
                    stdout = log, stderr = log,
                    env = c(paste0("R_MAKEVARS_USER=", makevars), "MAKEFLAGS=-j1"))
  list(name = name, status = status, log = log, lib = file.path(dir, "lib"),
       secs = proc.time()[["elapsed"]] - t0)
}

t_build <- proc.time()[["elapsed"]]
builds <- parallel::mclapply(names(flavours), build, mc.cores = jobs, mc.preschedule = FALSE)
names(builds) <- names(flavours)
failed <- FALSE
for (b in builds) {
  if (!identical(b$status, 0L)) {
    cat(sprintf("\nflag-builds: build %s failed (status %s):\n", b$name, format(b$status)))
    cat(utils::tail(readLines(b$log), 30), sep = "\n")
    failed <- TRUE
  }
}
if (failed) finish(1)
cat(sprintf("flag-builds: %d builds in %.0f s\n", length(builds), proc.time()[["elapsed"]] - t_build))

# ---------------------------------------------------------------------------
# Results, one fresh R process per build

compute_script <- file.path(work, "compute.R")
writeLines(c(
  'a <- commandArgs(trailingOnly = TRUE)',
  'lib <- normalizePath(a[[1L]]); corpus <- readRDS(a[[2L]]); out <- a[[3L]]',
  '.libPaths(c(lib, .libPaths()))',
  'suppressPackageStartupMessages(library(Quorvantis))',
  'dll <- normalizePath(getLoadedDLLs()[["Quorvantis"]][["path"]])',
  'if (!startsWith(dll, lib)) stop("loaded ", dll, " instead of the build in ", lib)',
  'ns <- asNamespace("Quorvantis")',
  'run <- function(case) {',
  '  f <- get(if (case$routine == "hc0") "sandwich_hc0_logit_accumulate" else "sandwich_cluster_logit_accumulate", envir = ns)',
  '  tryCatch(do.call(f, case$args, quote = TRUE),',
  '           error = function(e) list(error = class(e), message = conditionMessage(e)))',
  '}',
  'results <- lapply(corpus, run)',
  'writeBin(serialize(results, NULL, xdr = TRUE, version = 2), out)',
  'cat(dll, "\\n")'
), compute_script)

digest_of <- function(x) {
  file <- tempfile(tmpdir = work)
  writeBin(serialize(x, NULL, xdr = TRUE, version = 2), file)
  unname(tools::md5sum(file))
}

compile_line <- function(log) {
  line <- grep(" -c kernels\\.cpp", readLines(log), value = TRUE)
  if (!length(line)) return("?")
  words <- strsplit(line[[1L]], " +")[[1L]]
  words <- words[!grepl("^-I|^-D|^-c$|\\.cpp$|\\.o$|^-o$|^-fpic$|^-ffile-prefix-map", words)]
  paste(words, collapse = " ")
}

results <- list()
rows <- list()
for (name in names(builds)) {
  out <- file.path(work, name, "results.bin")
  log <- file.path(work, name, "compute.log")
  status <- system2(rscript, c("--vanilla", shQuote(compute_script), shQuote(builds[[name]]$lib),
                               shQuote(corpus_file), shQuote(out)), stdout = log, stderr = log)
  if (!identical(status, 0L)) {
    cat(sprintf("flag-builds: computing with %s failed:\n", name))
    cat(readLines(log), sep = "\n")
    finish(1)
  }
  res <- unserialize(readBin(out, "raw", file.size(out)))
  results[[name]] <- res
  routine <- vapply(corpus, `[[`, character(1), "routine")
  rows[[name]] <- data.frame(flavour = name, all = unname(tools::md5sum(out)),
                             hc0 = digest_of(res[routine == "hc0"]),
                             cluster = digest_of(res[routine == "cluster"]),
                             stringsAsFactors = FALSE)
}
table <- do.call(rbind, rows)
rownames(table) <- NULL

errors <- sum(vapply(results[[1L]], function(r) !is.null(r$error), logical(1)))
values <- unlist(lapply(results[[1L]], function(r) if (is.null(r$error)) c(r$J, r$V)))
cat(sprintf("flag-builds: %d results (%d errors); %d matrix elements: %d finite nonzero, %d zero, %d infinite, %d NaN/NA\n",
            length(results[[1L]]), errors, length(values), sum(is.finite(values) & values != 0),
            sum(values == 0, na.rm = TRUE), sum(is.infinite(values)), sum(is.na(values))))
cat("\ncompile lines of kernels.cpp:\n")
for (name in names(builds)) cat(sprintf("  %-26s %s\n", name, compile_line(builds[[name]]$log)))
cat("\ndigests (md5 of the XDR-serialised results):\n")
cat(sprintf("  %-26s all %s  hc0 %s  cluster %s\n", table$flavour, table$all, table$hc0,
            table$cluster), sep = "")

differs <- length(unique(table$all)) > 1L
if (differs) {
  ref <- names(results)[[1L]]
  for (name in names(results)[-1L]) {
    bad <- which(!mapply(identical, results[[ref]], results[[name]],
                         MoreArgs = list(num.eq = FALSE)))
    if (!length(bad)) next
    cat(sprintf("\n%s differs from %s in %d of %d cases, first ones:\n", name, ref, length(bad),
                length(corpus)))
    for (i in utils::head(bad, 5L)) {
      case <- corpus[[i]]
      a <- results[[ref]][[i]]
      b <- results[[name]][[i]]
      where <- ""
      if (is.null(a$error) && is.null(b$error)) {
        for (m in c("J", "V")) {
          d <- which(!mapply(identical, as.list(a[[m]]), as.list(b[[m]]),
                             MoreArgs = list(num.eq = FALSE)))
          if (length(d)) {
            where <- sprintf("%s[%d]: %.17g vs %.17g", m, d[[1L]], a[[m]][[d[[1L]]]], b[[m]][[d[[1L]]]])
            break
          }
        }
      }
      cat(sprintf("  case %d: %s, style %s, n = %d, p = %d%s, %s weights; %s\n", i, case$routine,
                  case$style, nrow(case$args$X), ncol(case$args$X),
                  if (case$routine == "cluster") sprintf(", G = %d", case$args$n_clusters) else "",
                  if (is.null(case$args$prior_weights)) "no" else "with", where))
    }
  }
  cat("\nflag-builds: DIGESTS DIFFER\n")
  finish(1)
}
cat("\nflag-builds: all digests agree\n")
finish(0)
