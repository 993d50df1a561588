# Installs what the package needs to build, test and run its example, then
# the package itself from this source tree. Safe to run repeatedly.
# The repository root: the parent of tools/, where every script run with
# Rscript (this one, or tools/test.R and tools/example.R that source it) lives.
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
source(file.path(root, "tools", "repos.R"))  # a repository when R has none
lib <- .libPaths()[1]

# Whether a package is missing or older than `min`, read from its
# DESCRIPTION without loading it: a namespace loaded here (testthat's
# imports, from the system library) would stay at its old version after a
# newer one is installed, and a package that needs the newer one (broom
# through dplyr needs a newer vctrs than Debian's) would then fail to load
# in this session, though it is installed.
need <- function(pkg, min = "0") {
  v <- tryCatch(utils::packageVersion(pkg, lib.loc = .libPaths()), error = function(e) NULL)
  is.null(v) || v < min
}
# (sandwich, lmtest and clubSandwich are the peers the tests compare with;
# broom (through the generics package), modelsummary (which needs broom for
# its fit statistics) and marginaleffects are the packages whose use of
# logit_ls fits is tested; knitr and rmarkdown build the vignette; DBI,
# RSQLite, dbplyr, nanoparquet and future read rows from databases, files
# and worker processes; progressr reports the progress of long passes)
wanted <- list(Rcpp = "1.1.2", testthat = "3.0.0", sandwich = "0", lmtest = "0",
               clubSandwich = "0", MASS = "0", survival = "0", generics = "0", broom = "0", modelsummary = "0",
               marginaleffects = "0", knitr = "0", rmarkdown = "0", DBI = "1.1.0", RSQLite = "2.2.0",
               dbplyr = "2.0.0", nanoparquet = "0.3.0", future = "1.20.0", progressr = "0.10.0")
missing_now <- function() names(wanted)[vapply(names(wanted), function(p) need(p, wanted[[p]]), logical(1))]
# Two cores, then what is still missing one at a time, twice, with the
# installer's output shown: a parallel install can start a package before
# one of its dependencies is in place, and a download can fail.
for (ncpus in c(2L, 1L, 1L)) {
  missing <- missing_now()
  if (!length(missing)) break
  message("Installing from CRAN", if (ncpus == 1L) ", one at a time", ": ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, Ncpus = ncpus, quiet = ncpus > 1L)
}
missing <- missing_now()
if (length(missing)) stop("could not install: ", paste(missing, collapse = ", "))
# Every package must load, in a fresh R process.
loads <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote(sprintf("for (p in c(%s)) loadNamespace(p)",
                                         paste0("'", names(wanted), "'", collapse = ", ")))))
if (loads != 0) stop("an installed package does not load; see the error above")

log <- tempfile("install-", fileext = ".log")
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "INSTALL", "--preclean", "--no-multiarch", shQuote(root)),
                  stdout = log, stderr = log)
system2("sh", c("-c", shQuote(sprintf("cd %s && ./cleanup", shQuote(root)))))
if (status != 0) {
  writeLines(readLines(log))
  stop("R CMD INSTALL failed")
}
message("Quorvantis ", utils::packageVersion("Quorvantis", lib.loc = lib), " installed in ", lib)
