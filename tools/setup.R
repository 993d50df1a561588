# Installs what the package needs to build, test and run its example, then
# the package itself from this source tree. Safe to run repeatedly.
# The repository root: the parent of tools/, where every script run with
# Rscript (this one, or tools/test.R and tools/example.R that source it) lives.
root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])), ".."))
source(file.path(root, "tools", "repos.R"))  # a repository when R has none
lib <- .libPaths()[1]

need <- function(pkg, min = "0") {
  !requireNamespace(pkg, quietly = TRUE) || utils::packageVersion(pkg) < min
}
# (sandwich, lmtest and clubSandwich are the peers the tests compare with;
# broom (through the generics package), modelsummary (which needs broom for
# its fit statistics) and marginaleffects are the packages whose use of
# logit_ls fits is tested; knitr and rmarkdown build the vignette)
wanted <- list(Rcpp = "1.1.2", testthat = "3.0.0", sandwich = "0", lmtest = "0",
               clubSandwich = "0", MASS = "0", generics = "0", broom = "0", modelsummary = "0",
               marginaleffects = "0", knitr = "0", rmarkdown = "0")
missing_now <- function() names(wanted)[vapply(names(wanted), function(p) need(p, wanted[[p]]), logical(1))]
# Two cores, then what is still missing one at a time: a parallel install
# can start a package before one of its dependencies is in place (seen with
# broom on a fresh machine).
for (ncpus in c(2L, 1L)) {
  missing <- missing_now()
  if (!length(missing)) break
  message("Installing from CRAN", if (ncpus == 1L) ", one at a time", ": ", paste(missing, collapse = ", "))
  utils::install.packages(missing, lib = lib, Ncpus = ncpus, quiet = TRUE)
}
missing <- missing_now()
if (length(missing)) stop("could not install: ", paste(missing, collapse = ", "))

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
