# Shards on workers. When the future package is installed and the user's
# future::plan() has more than one worker, each shard's part of a pass is a
# future: the worker reads the shard itself (a file path, or a query and a
# function that opens a connection), and only the shard's block sums and
# the rows before its first and after its last block boundary (fewer than
# 2 block_size rows) come back. The leader adds them in block order, as
# source_pass() does in one session, so the bits do not depend on the
# number of workers. A shard's block results are held until it is
# collected: for per-cluster sums (CR2, CR3) up to min(G, 65536) rows of
# them per block of the shard. The package never sets a plan.

shard_runner <- function() if (have_workers()) run_shards_on_workers else run_shards_here

have_workers <- function() requireNamespace("future", quietly = TRUE) && future::nbrOfWorkers() > 1

# run(shard) for each shard, handed to collect(s, value) in shard order: on
# workers when there are any, else here.
map_shards <- function(shards, run, collect) {
  if (!have_workers()) {
    for (s in seq_along(shards)) collect(s, run(shards[[s]]))
    return(invisible())
  }
  check_worker_shards(shards)
  on_workers(shards, function(s) run(shards[[s]]), collect)
}

# A database shard that holds an open connection cannot go to a worker.
check_worker_shards <- function(shards) {
  for (shard in shards) {
    if (shard$kind == "db" && !is.function(shard$con)) {
      abort("bad_input", shard$label, " holds an open connection, which a worker process cannot ",
            "use: give db_rows() a function that opens the connection, e.g. ",
            "function() DBI::dbConnect(RSQLite::SQLite(), path).")
    }
  }
}

# task(s) for each shard as a future, at most as many in flight as there are
# workers; values collected in shard order, so a worker's failure stops the
# pass before any later value is used, and is reported with the shard's
# name.
on_workers <- function(shards, task, collect) {
  width <- max(1L, future::nbrOfWorkers())
  launch <- function(s) {
    future::future(task(s), seed = NULL, packages = "Quorvantis", globals = list(task = task, s = s))
  }
  running <- list()
  for (s in seq_len(min(width, length(shards)))) running[[s]] <- launch(s)
  for (s in seq_along(shards)) {
    value <- tryCatch(future::value(running[[s]]), error = function(e) {
      if (inherits(e, "quorvantis_error")) stop(e)
      abort("worker", "The worker reading ", shards[[s]]$label, " failed: ", conditionMessage(e))
    })
    running[s] <- list(NULL)
    if (s + width <= length(shards)) running[[s + width]] <- launch(s + width)
    collect(s, value)
  }
}

# A pass's shards on workers: each returns its head, block results and
# tail, which the leader takes in order.
run_shards_on_workers <- function(shards, starts, model, compute, leader) {
  check_worker_shards(shards)
  on_workers(shards, function(s) shard_pass(shards[[s]], model, starts[s], compute), function(s, part) {
    leader$head(part$head)
    for (b in part$blocks) leader$block(b)
    leader$tail(s, part)
  })
}
