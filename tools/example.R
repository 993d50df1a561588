# The main example: sets everything up, then runs the package on real
# clustered binary data that ships with R (MASS::bacteria).
args <- commandArgs(FALSE)
here <- dirname(sub("^--file=", "", grep("^--file=", args, value = TRUE)[1]))
root <- normalizePath(file.path(here, ".."))
local({
  commandArgs <- function(...) c(paste0("--file=", file.path(root, "tools", "setup.R")))
  source(file.path(root, "tools", "setup.R"), local = TRUE)
})
source(system.file("examples", "bacteria.R", package = "Quorvantis"), echo = FALSE,
       print.eval = TRUE)
