# Builds Quorvantis with several compilers and optimisation settings and, in
# a fresh R process per build and per instruction-set path, computes both
# kernels on the stored corpus of tools/corpus.R, the estimators of the R
# interface (vcov_logit() with every type, HC2-HC5 and CR2/CR3 included) on
# the stored fits of tools/corpus-estimators.rds, and logit_ls() fits (their
# coefficients, fitted values and covariances) on the data sets of
# tools/corpus-fits.rds: every build on every path must give the same bits.
# Three digests of the serialised results are printed per build and path
# (the kernels', whose value does not depend on the others, the
# estimators' and the fits'), and the script exits with status 1 when
# two digests differ
# (after listing the first cases that differ), when a build fails, when a
# compile line lacks the strict floating-point flags after the user's flags,
# or when a unit compiled for AVX-512 or AVX2 emits a wide copy of an inline
# function it shares with code that must run on any x86-64 CPU.
#
#   Rscript tools/flag-builds.R [--quick] [--flavours=a,b,...] [--jobs=N] [--keep]
#
# --quick     only gcc-default, gcc-O3-native-warnings and gcc-one-lane
# --flavours  a comma-separated subset of the flavours below
# --jobs      builds run side by side (default 2)
# --keep      keep the temporary directory (source copies, libraries, logs)
#
# Flavours (compiler flags reach the package through a private Makevars file
# named by R_MAKEVARS_USER; "default" keeps R's own CXXFLAGS):
#   gcc-O0, gcc-default, gcc-O3-native, clang-O0, clang-default,
#   clang-O3-native (clang++-14), gcc-O3-native-fp-contract (adds
#   -ffp-contract=fast, which the package's configure must override),
#   gcc-O3-native-warnings (-O3 -march=native -funroll-loops
#   -Wmissing-declarations: warning flags must not make configure drop the
#   strict flags), and gcc-one-lane (R's default flags with
#   QUORVANTIS_ONE_LANE_FALLBACK, the fallback other CPUs than x86-64 build).
# One more build must fail: with a compiler that refuses -ffp-contract=off,
# configure has to stop the installation with its message.
# Each build is computed on every path it has on this machine (QUORVANTIS_SIMD
# = avx512, avx2, neon, fallback; a path the CPU lacks does not load).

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

r_flags <- system2(rbin, c("CMD", "config", "CXXFLAGS"), stdout = TRUE, env = "R_MAKEVARS_USER=/dev/null")
flavours <- list(
  "gcc-O0" = list(cxx = "g++", flags = "-g -O0"),
  "gcc-default" = list(cxx = NULL, flags = NULL),
  "gcc-O3-native" = list(cxx = "g++", flags = "-g -O3 -march=native"),
  "clang-O0" = list(cxx = "clang++-14", flags = "-g -O0"),
  "clang-default" = list(cxx = "clang++-14", flags = NULL),
  "clang-O3-native" = list(cxx = "clang++-14", flags = "-g -O3 -march=native"),
  "gcc-O3-native-fp-contract" = list(cxx = "g++", flags = "-g -O3 -march=native -ffp-contract=fast"),
  "gcc-O3-native-warnings" = list(cxx = "g++", flags = "-O3 -march=native -funroll-loops -Wmissing-declarations"),
  "gcc-one-lane" = list(cxx = "g++", flags = paste(r_flags, "-DQUORVANTIS_ONE_LANE_FALLBACK"),
                        paths = "fallback")
)
simd_paths <- c("avx512", "avx2", "neon", "fallback")
chosen <- if (quick) c("gcc-default", "gcc-O3-native-warnings", "gcc-one-lane") else names(flavours)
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
# The corpus (tools/corpus.R)

corpus_file <- file.path(root, "tools", "corpus.rds")
corpus <- readRDS(corpus_file)
cat(sprintf("flag-builds: corpus of %d cases (%d HC0, %d cluster), md5 %s\n", length(corpus),
            sum(vapply(corpus, function(x) x$routine == "hc0", logical(1))),
            sum(vapply(corpus, function(x) x$routine == "cluster", logical(1))),
            unname(tools::md5sum(corpus_file))))
estimator_file <- file.path(root, "tools", "corpus-estimators.rds")
estimator_cases <- readRDS(estimator_file)
cat(sprintf("flag-builds: estimator corpus of %d fits (%d results), md5 %s\n", length(estimator_cases),
            sum(lengths(lapply(estimator_cases, `[[`, "types"))), unname(tools::md5sum(estimator_file))))
fit_file <- file.path(root, "tools", "corpus-fits.rds")
fit_cases <- readRDS(fit_file)
cat(sprintf("flag-builds: fit corpus of %d data sets for logit_ls(), md5 %s\n", length(fit_cases),
            unname(tools::md5sum(fit_file))))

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

# A compiler that refuses -ffp-contract=off: the installation must stop in
# configure, saying so.
refusing_compiler_stops_install <- function() {
  dir <- file.path(work, "refusing-compiler")
  dir.create(file.path(dir, "src"), recursive = TRUE)
  dir.create(file.path(dir, "lib"))
  copy_tree(root, file.path(dir, "src"))
  cxx <- file.path(dir, "refusing-g++")
  writeLines(c("#!/bin/sh",
               "for a in \"$@\"; do",
               "  if [ \"$a\" = -ffp-contract=off ]; then echo \"g++: error: unrecognized command-line option '$a'\" >&2; exit 1; fi",
               "done",
               "exec g++ \"$@\""), cxx)
  Sys.chmod(cxx, "755")
  makevars <- file.path(dir, "Makevars")
  writeLines(c(sprintf("CXX = %s -std=gnu++14", cxx), sprintf("CXX%s = %s", c(11, 14, 17, 20), cxx)), makevars)
  log <- file.path(dir, "build.log")
  status <- system2(rbin, c("CMD", "INSTALL", "--no-test-load", paste0("--library=", file.path(dir, "lib")),
                            shQuote(file.path(dir, "src"))),
                    stdout = log, stderr = log, env = paste0("R_MAKEVARS_USER=", makevars))
  said <- any(grepl("configure: error: .* does not accept -ffp-contract=off", readLines(log)))
  ok <- status != 0 && said && !dir.exists(file.path(dir, "lib", "Quorvantis"))
  cat(sprintf("flag-builds: a compiler refusing -ffp-contract=off %s\n",
              if (ok) "stops the installation in configure, saying so" else "DID NOT STOP THE INSTALLATION AS IT MUST"))
  if (!ok) cat(utils::tail(readLines(log), 20), sep = "\n")
  ok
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
if (!refusing_compiler_stops_install()) failed <- TRUE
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
  '# the estimators, in a file of their own: the kernels\' file and digest stay as they were',
  'estimator_cases <- readRDS(a[[4L]])',
  'estimate <- function(case, type) {',
  '  tryCatch(do.call(vcov_logit, c(case$args, list(type = type)), quote = TRUE),',
  '           error = function(e) list(error = class(e), message = conditionMessage(e)))',
  '}',
  'estimates <- lapply(estimator_cases, function(case) lapply(case$types, estimate, case = case))',
  'writeBin(serialize(estimates, NULL, xdr = TRUE, version = 2), a[[5L]])',
  '# the fits of logit_ls(), in a third file (when asked for)',
  'fit_one <- function(case) {',
  '  d <- if (is.null(case$make)) case$data else case$make()',
  '  tryCatch(suppressWarnings({',
  '    fit <- if (is.null(d$.w)) logit_ls(case$formula, data = d, cluster = case$cluster)',
  '           else logit_ls(case$formula, data = d, weights = .w, cluster = case$cluster)',
  '    list(coefficients = coef(fit), fitted = fitted(fit), iter = fit$iter, converged = fit$converged,',
  '         vcov = lapply(case$types, function(type) {',
  '           if (startsWith(type, "CR")) vcov(fit, type = type) else vcov(fit, type = type, cluster = NULL)',
  '         }))',
  '  }), error = function(e) list(error = class(e), message = conditionMessage(e)))',
  '}',
  'if (length(a) >= 7L) {',
  '  fits <- lapply(readRDS(a[[6L]]), fit_one)',
  '  writeBin(serialize(fits, NULL, xdr = TRUE, version = 2), a[[7L]])',
  '}',
  'cat(dll, "\\n")'
), compute_script)

digest_of <- function(x) {
  file <- tempfile(tmpdir = work)
  writeBin(serialize(x, NULL, xdr = TRUE, version = 2), file)
  unname(tools::md5sum(file))
}

# The compile lines of the package's units in a build log, and what is wrong
# with them: each must end its floating-point flags with -ffp-contract=off
# and -fno-fast-math, after whatever the user's flags said.
compile_lines <- function(log) {
  lines <- grep(" -c [A-Za-z0-9_]+\\.cpp", readLines(log), value = TRUE)
  unit <- sub("^.* -c ([A-Za-z0-9_]+\\.cpp).*$", "\\1", lines)
  problems <- character()
  for (k in seq_along(lines)) {
    words <- strsplit(lines[[k]], " +")[[1L]]
    contract <- grep("^-ffp-contract=", words, value = TRUE)
    if (!length(contract) || contract[[length(contract)]] != "-ffp-contract=off")
      problems <- c(problems, paste(unit[[k]], "lacks a final -ffp-contract=off"))
    if (!"-fno-fast-math" %in% words) problems <- c(problems, paste(unit[[k]], "lacks -fno-fast-math"))
  }
  if (!length(lines)) problems <- "no compile line found"
  shown <- if (length(lines)) {
    words <- strsplit(lines[[1L]], " +")[[1L]]
    paste(words[!grepl("^-I|^-D[^Q]|^-c$|\\.cpp$|\\.o$|^-o$|^-fpic$|^-ffile-prefix-map", words)], collapse = " ")
  } else "?"
  list(units = unit, shown = shown, problems = problems)
}

# The units compiled for AVX-512 and AVX2 may emit copies of inline functions
# they share with the rest (the standard library's, the core's helpers); the
# linker keeps one copy of each, so every such copy must be baseline x86-64
# code, without a VEX or EVEX encoded instruction. Returns what is wrong.
wide_shared_copies <- function(build_dir) {
  if (!nzchar(Sys.which("nm")) || !nzchar(Sys.which("objdump"))) return(character())
  problems <- character()
  for (t in c("avx512", "avx2")) {
    obj <- file.path(build_dir, "src", "src", paste0("target_", t, ".o"))
    if (!file.exists(obj)) next
    syms <- system2("nm", c("-C", shQuote(obj)), stdout = TRUE)
    weak <- sub("^[0-9a-f]* [WV] ", "", grep("^[0-9a-f]* [WV] ", syms, value = TRUE))
    shared <- weak[!grepl(paste0("qv::", t, "::"), weak, fixed = TRUE)]
    if (!length(shared)) next
    dis <- system2("objdump", c("-d", "-C", "--no-show-raw-insn", shQuote(obj)), stdout = TRUE)
    starts <- grep("^[0-9a-f]+ <.*>:$", dis)
    names <- sub("^[0-9a-f]+ <(.*)>:$", "\\1", dis[starts])
    ends <- c(starts[-1] - 1L, length(dis))
    for (k in which(names %in% shared)) {
      body <- dis[starts[k]:ends[k]]
      if (any(grepl("^\\s+[0-9a-f]+:\\s+v[a-z]", body)))
        problems <- c(problems, sprintf("target_%s.o: shared copy of %s has wide instructions", t, names[k]))
    }
  }
  problems
}

unavailable <- "this CPU lacks that instruction set|this build has no such path"
results <- list()
estimates <- list()
fits <- list()
rows <- list()
line_problems <- character()
for (name in names(builds)) {
  lines <- compile_lines(builds[[name]]$log)
  if (length(lines$problems)) line_problems <- c(line_problems, paste0(name, ": ", lines$problems))
  wide <- wide_shared_copies(file.path(work, name))
  if (length(wide)) line_problems <- c(line_problems, paste0(name, ": ", wide))
  paths <- if (is.null(flavours[[name]]$paths)) simd_paths else flavours[[name]]$paths
  for (path in paths) {
    key <- paste0(name, "/", path)
    out <- file.path(work, name, paste0("results-", path, ".bin"))
    out_estimators <- file.path(work, name, paste0("results-estimators-", path, ".bin"))
    out_fits <- file.path(work, name, paste0("results-fits-", path, ".bin"))
    log <- file.path(work, name, paste0("compute-", path, ".log"))
    status <- system2(rscript, c("--vanilla", shQuote(compute_script), shQuote(builds[[name]]$lib),
                                 shQuote(corpus_file), shQuote(out), shQuote(estimator_file),
                                 shQuote(out_estimators), shQuote(fit_file), shQuote(out_fits)),
                      stdout = log, stderr = log, env = paste0("QUORVANTIS_SIMD=", path))
    if (!identical(status, 0L) && any(grepl(unavailable, readLines(log)))) next
    if (!identical(status, 0L)) {
      cat(sprintf("flag-builds: computing with %s failed:\n", key))
      cat(readLines(log), sep = "\n")
      finish(1)
    }
    res <- unserialize(readBin(out, "raw", file.size(out)))
    results[[key]] <- res
    estimates[[key]] <- unserialize(readBin(out_estimators, "raw", file.size(out_estimators)))
    fits[[key]] <- unserialize(readBin(out_fits, "raw", file.size(out_fits)))
    routine <- vapply(corpus, `[[`, character(1), "routine")
    rows[[key]] <- data.frame(build = key, all = unname(tools::md5sum(out)),
                              hc0 = digest_of(res[routine == "hc0"]),
                              cluster = digest_of(res[routine == "cluster"]),
                              estimators = unname(tools::md5sum(out_estimators)),
                              fits = unname(tools::md5sum(out_fits)),
                              stringsAsFactors = FALSE)
  }
}
table <- do.call(rbind, rows)
rownames(table) <- NULL

errors <- sum(vapply(results[[1L]], function(r) !is.null(r$error), logical(1)))
values <- unlist(lapply(results[[1L]], function(r) if (is.null(r$error)) c(r$J, r$V)))
cat(sprintf("flag-builds: %d results (%d errors); %d matrix elements: %d finite nonzero, %d zero, %d infinite, %d NaN/NA\n",
            length(results[[1L]]), errors, length(values), sum(is.finite(values) & values != 0),
            sum(values == 0, na.rm = TRUE), sum(is.infinite(values)), sum(is.na(values))))
cat("\ncompile lines (every unit checked for the strict flags; the first shown):\n")
for (name in names(builds)) {
  cl <- compile_lines(builds[[name]]$log)
  cat(sprintf("  %-26s %d units: %s\n", name, length(cl$units), cl$shown))
}
estimate_errors <- sum(vapply(unlist(estimates[[1L]], recursive = FALSE), is.list, logical(1)))
cat(sprintf("flag-builds: %d estimates of the R interface (%d errors)\n",
            length(unlist(estimates[[1L]], recursive = FALSE)), estimate_errors))
fit_errors <- vapply(fits[[1L]], function(f) !is.null(f$error), logical(1))
cat(sprintf("flag-builds: %d logit_ls() fits (%d errors), %d iterations in all\n", length(fits[[1L]]),
            sum(fit_errors), sum(unlist(lapply(fits[[1L]], `[[`, "iter")))))
cat("\ndigests (md5 of the XDR-serialised results), per build and path:\n")
cat(sprintf("  %-35s all %s  hc0 %s  cluster %s  estimators %s  fits %s\n", table$build, table$all,
            table$hc0, table$cluster, table$estimators, table$fits), sep = "")
if (length(line_problems)) {
  cat("\nflag-builds: COMPILE PROBLEMS:\n", paste0("  ", line_problems, "\n"), sep = "")
  finish(1)
}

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
if (length(unique(table$estimators)) > 1L) {
  ref <- names(estimates)[[1L]]
  for (name in names(estimates)[-1L]) {
    bad <- which(!mapply(identical, estimates[[ref]], estimates[[name]],
                         MoreArgs = list(num.eq = FALSE)))
    if (!length(bad)) next
    cat(sprintf("\n%s differs from %s in the estimates of %d of %d fits, first ones:\n", name, ref,
                length(bad), length(estimator_cases)))
    for (i in utils::head(bad, 5L)) cat(sprintf("  fit %d: %s\n", i, estimator_cases[[i]]$shape))
  }
  cat("\nflag-builds: ESTIMATOR DIGESTS DIFFER\n")
  finish(1)
}
if (length(unique(table$fits)) > 1L) {
  ref <- names(fits)[[1L]]
  for (name in names(fits)[-1L]) {
    bad <- which(!mapply(identical, fits[[ref]], fits[[name]], MoreArgs = list(num.eq = FALSE)))
    if (!length(bad)) next
    cat(sprintf("\n%s differs from %s in %d of %d fits: %s\n", name, ref, length(bad), length(fit_cases),
                paste(vapply(fit_cases[bad], `[[`, "", "name"), collapse = "; ")))
  }
  cat("\nflag-builds: FIT DIGESTS DIFFER\n")
  finish(1)
}
cat(sprintf("\nflag-builds: all %d digests agree: %s (estimators: %s, fits: %s)\n", nrow(table),
            table$all[[1L]], table$estimators[[1L]], table$fits[[1L]]))
finish(0)
