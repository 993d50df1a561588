# The set-up script of a checkout (tools/, not part of the built package).

checkout <- normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE)

test_that("without a repository, R chooses a CRAN mirror itself", {
  repos_script <- file.path(checkout, "tools", "repos.R")
  skip_if_not(file.exists(repos_script), "not run from a checkout")
  for (unset in c('c(CRAN = "@CRAN@")', "NULL")) {
    code <- sprintf("options(repos = %s); source(%s); cat(getOption('repos')[['CRAN']])",
                    unset, deparse(repos_script))
    out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)),
                   stdout = TRUE, stderr = FALSE)
    expect_match(out[length(out)], "^https?://[^@]+$", label = unset)
  }
  # a repository the user set is left alone
  code <- sprintf("options(repos = c(CRAN = 'file:///nowhere')); source(%s); cat(getOption('repos')[['CRAN']])",
                  deparse(repos_script))
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", "-e", shQuote(code)), stdout = TRUE)
  expect_identical(out, "file:///nowhere")
})

test_that("no package repository's address is written into the project", {
  skip_if_not(dir.exists(file.path(checkout, "tools")), "not run from a checkout")
  files <- list.files(checkout, recursive = TRUE, all.files = TRUE)
  files <- files[!grepl("^\\.git/|\\.(rds|png|o|so|tar\\.gz)$|\\.Rcheck/", files)]
  hits <- character()
  for (f in files) {
    lines <- suppressWarnings(readLines(file.path(checkout, f), warn = FALSE))
    if (any(grepl("https?://[^ )\"']*(r-project\\.org|rstudio\\.com|posit\\.co|r-universe\\.dev)", lines))) {
      hits <- c(hits, f)
    }
  }
  expect_identical(hits, character())
})
