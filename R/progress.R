# Progress of long work, reported through progressr when it is installed:
# the user's handlers decide what is shown (progressr::handlers(), or
# progressr::with_progress() around a call), and without them nothing is,
# at the cost of a function call. A reporter made in this session works on
# future's workers too: progressr relays their signals to the session while
# it waits for them.

# A reporter of `steps` steps: p() moves it on by `amount` (default 1),
# with a message when given. It is done when the frame `envir` (by default
# its maker's) returns.
progress_steps <- function(steps, label, envir = parent.frame()) {
  if (!isTRUE(steps > 0) || !requireNamespace("progressr", quietly = TRUE)) return(no_progress)
  p <- progressr::progressor(steps = steps, label = label, envir = envir)
  # (it goes to workers, with only p: not the frame it reports for; a
  # worker without progressr reports nothing)
  with_only(function(amount = 1, message = NULL) {
    if (requireNamespace("progressr", quietly = TRUE)) p(message = message, amount = amount)
    invisible()
  }, p = p)
}

no_progress <- function(amount = 1, message = NULL) invisible()
