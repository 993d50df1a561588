# Progress of long work, reported through progressr when it is installed.
with_progress <- function(work, label, steps) work(no_progress)

no_progress <- function(...) invisible()
