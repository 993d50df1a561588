# Shards on workers. When the future package is installed and the user's
# future::plan() has more than one worker, the shards are cut into as many
# runs of consecutive shards as there are workers (of about as many rows
# each), and each run's part of a pass is a future: the worker reads its
# shards itself (file paths, or queries and a function that opens a
# connection), completes the blocks that straddle two of its shards, and
# sends back only its blocks' sums and the rows before its first and after
# its last block boundary (fewer than 2 block_size rows). The leader adds
# them in block order, as source_pass() does in one session, so the bits do
# not depend on the number of workers. A run's block results are held until
# it is collected: for per-cluster sums (CR2, CR3) up to min(G, 65536) rows
# of them per block of the run. The package never sets a plan.

shard_runner <- function() if (have_workers()) run_shards_on_workers else run_shards_here

have_workers <- function() requireNamespace("future", quietly = TRUE) && future::nbrOfWorkers() > 1

# run(shard) for each shard, handed to collect(s, value) in shard order: on
# workers when there are any (a run of shards per worker), else here.
map_shards <- function(shards, run, collect) {
  if (!have_workers()) {
    for (s in seq_along(shards)) collect(s, run(shards[[s]]))
    return(invisible())
  }
  check_worker_shards(shards)
  on_workers(shards, worker_runs(rep(1, length(shards))), function(r) lapply(shards[r], run),
             function(r, values) for (i in seq_along(r)) collect(r[i], values[[i]]))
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

# The shards cut into at most as many runs of consecutive shards as there
# are workers, each of about the same total `size` (rows): a shard goes to
# the run in whose share of the total its middle lies.
worker_runs <- function(size, width = max(1L, future::nbrOfWorkers())) {
  total <- sum(size)
  middle <- if (total > 0) (cumsum(size) - size / 2) / total else (seq_along(size) - 0.5) / length(size)
  unname(split(seq_along(size), pmin(width, floor(middle * width) + 1)))
}

# task(run) for each run of shards as a future, all in flight at once (a
# run per worker); values collected in run order, so a worker's failure
# stops the pass before any later value is used, and is reported with the
# names of its shards.
on_workers <- function(shards, runs, task, collect) {
  launch <- function(r) {
    future::future(task(r), seed = NULL, packages = "Quorvantis", globals = list(task = task, r = r))
  }
  running <- lapply(runs, launch)
  for (i in seq_along(runs)) {
    value <- tryCatch(future::value(running[[i]]), error = function(e) {
      if (inherits(e, "quorvantis_error")) stop(e)
      abort("worker", "The worker reading ", name_list(vapply(shards[runs[[i]]], `[[`, "", "label")),
            " failed: ", conditionMessage(e))
    })
    running[i] <- list(NULL)
    collect(runs[[i]], value)
  }
}

# A pass's runs on workers: each returns its head, block results and tail,
# which the leader takes in order.
run_shards_on_workers <- function(shards, starts, model, compute, leader) {
  check_worker_shards(shards)
  on_workers(shards, worker_runs(model$counts), function(r) run_pass(shards[r], model, starts[r[1L]], compute),
             function(r, part) {
               leader$head(part$head)
               for (b in part$blocks) leader$block(b)
               leader$tail(r, part)
             })
}
