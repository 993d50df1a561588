# The main example: sets everything up, then runs the package on real
# clustered binary data that ships with R (MASS::bacteria).
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
source(file.path(dirname(script), "setup.R"))  # installs what is missing; sets `root`
source(system.file("examples", "bacteria.R", package = "Quorvantis"), echo = FALSE,
       print.eval = TRUE)
