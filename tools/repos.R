# Sourced by tools/setup.R: when R has no package repository set (none, or
# its placeholder "@CRAN@"), let R choose one, the first of its list of CRAN
# mirrors, without asking. No repository is named here.
local({
  repos <- getOption("repos")
  if (!length(repos) || identical(unname(repos["CRAN"]), "@CRAN@")) {
    # (R warns when it cannot download the current list and uses its own copy)
    suppressWarnings(utils::chooseCRANmirror(graphics = FALSE, ind = 1))
  }
})
