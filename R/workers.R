# Shards on workers. When the future package is installed and the user's
# future::plan() has more than one worker, the shards are cut into runs of
# consecutive shards, as many as there are workers (of about as many rows
# each), and each run's part of a pass is a future. In the first pass the
# worker reads its shards itself (file paths, or queries and a function that
# opens a connection) and writes their snapshot (R/snapshot.R), which must
# therefore be in a directory the workers see; in every later pass it reads
# its shards' snapshot, completes the blocks that straddle two of its
# shards, and sends back only its blocks' results and the rows before its
# first and after its last block boundary (fewer than 2 block_size rows).
# The leader adds them in block order, as source_pass() does in one
# session, so the bits do not depend on the number of workers or on the
# runs.
#
# A run's block results wait on the leader until it is collected, and at
# most as many runs as there are workers are in flight. Where a block's
# results are per cluster (up to min(G, 65536) rows of them), runs are cut
# further so that one holds no more than run_results_bytes, unless it is a
# single shard. The package never sets a plan.

run_results_bytes <- 64 * 2^20

# `f` with an environment that holds only the values named (over the
# package's namespace): what a function carries to a worker is then what it
# names, not the whole frame it was made in (a fit, its cache, the
# leader's running totals).
with_only <- function(f, ...) {
  environment(f) <- list2env(list(...), parent = asNamespace("Quorvantis"))
  f
}

# How a pass runs its shards: here, or on the workers when there are any;
# `block_bytes` is the size of one block's results.
shard_runner <- function(block_bytes = 0) {
  if (!have_workers()) return(run_shards_here)
  function(shards, starts, model, compute, leader, columns = NULL) {
    run_shards_on_workers(shards, starts, model, compute, leader, columns, block_bytes)
  }
}

have_workers <- function() requireNamespace("future", quietly = TRUE) && future::nbrOfWorkers() > 1

# run(shard, s, start) for each shard s, handed to collect(s, value) in
# shard order: on workers when there are any (a run of shards per worker,
# `start` NA), else here, with `start` the sum of the `count`s of the values
# before.
map_shards <- function(shards, run, collect) {
  if (!have_workers()) {
    before <- 0
    for (s in seq_along(shards)) {
      value <- run(shards[[s]], s, before)
      before <- before + value$count
      collect(s, value)
    }
    return(invisible())
  }
  check_worker_shards(shards)
  task <- with_only(function(r, part) lapply(seq_along(r), function(i) run(part[[i]], r[i], NA)), run = run)
  on_workers(shards, worker_runs(rep(1, length(shards))), task,
             function(r, values) for (i in seq_along(r)) collect(r[i], values[[i]]))
}

# A database shard that holds an open connection cannot go to a worker,
# nor a function that opens one with variables of this session's global
# environment (a worker process has its own, without them): refused before
# the pass, naming them.
check_worker_shards <- function(shards) {
  for (shard in shards) {
    if (shard$kind != "db") next
    if (!is.function(shard$con)) {
      abort("bad_input", shard$label, " holds an open connection, which a worker process cannot ",
            "use: give db_rows() a function that opens the connection, e.g. ",
            "function() DBI::dbConnect(RSQLite::SQLite(), path).")
    }
    missing <- global_variables(shard$con)
    if (length(missing)) {
      abort("bad_input", "The function that opens the connection of ", shard$label, " uses ",
            name_list(missing), " from the global environment, which a worker process does not have. ",
            "Make it carry them, e.g. local({ p <- path; function() DBI::dbConnect(RSQLite::SQLite(), p) }), ",
            "or write their values into it.")
    }
  }
}

# The names a function (and the functions of the global environment it
# calls) reads from the global environment, found by codetools: not its
# own or its enclosures' variables, not those of packages.
global_variables <- function(f) {
  found <- character(0)
  todo <- list(f)
  while (length(todo)) {
    g <- todo[[1L]]
    todo <- todo[-1L]
    if (is.primitive(g)) next
    for (name in codetools::findGlobals(g, merge = TRUE)) {
      if (name %in% found || !identical(binding_environment(name, environment(g)), globalenv())) next
      found <- c(found, name)
      value <- get(name, envir = globalenv())
      if (is.function(value)) todo[[length(todo) + 1L]] <- value
    }
  }
  found
}

binding_environment <- function(name, env) {
  while (!identical(env, emptyenv())) {
    if (exists(name, envir = env, inherits = FALSE)) return(env)
    env <- parent.env(env)
  }
  NULL
}

# The shards cut into runs of consecutive shards: as many as there are
# workers, each of about the same total `size` (rows; a shard goes to the
# run in whose share of the total its middle lies), then each run of more
# than `max_size` cut into consecutive runs of no more than that (or of one
# shard).
worker_runs <- function(size, width = max(1L, future::nbrOfWorkers()), max_size = Inf) {
  total <- sum(size)
  middle <- if (total > 0) (cumsum(size) - size / 2) / total else (seq_along(size) - 0.5) / length(size)
  runs <- unname(split(seq_along(size), pmin(width, floor(middle * width) + 1)))
  unlist(lapply(runs, cut_run, size = size, max_size = max_size), recursive = FALSE)
}

cut_run <- function(run, size, max_size) {
  out <- list()
  current <- integer(0)
  for (s in run) {
    if (length(current) && sum(size[c(current, s)]) > max_size) {
      out[[length(out) + 1L]] <- current
      current <- integer(0)
    }
    current <- c(current, s)
  }
  c(out, list(current))
}

# task(r, shards[r]) for each run r of shards as a future, at most as many
# in flight as there are workers; values collected in run order, so a
# worker's failure stops the pass before any later value is used, and is
# reported with the names of its shards. A future carries its task and its
# run's shards only.
on_workers <- function(shards, runs, task, collect) {
  width <- max(1L, future::nbrOfWorkers())
  launch <- function(i) {
    r <- runs[[i]]
    part <- shards[r]
    future::future(task(r, part), seed = NULL, packages = "Quorvantis", globals = list(task = task, r = r, part = part))
  }
  running <- list()
  for (i in seq_len(min(width, length(runs)))) running[[i]] <- launch(i)
  for (i in seq_along(runs)) {
    value <- tryCatch(future::value(running[[i]]), error = function(e) {
      if (inherits(e, "quorvantis_error")) stop(e)
      abort("worker", "The worker reading ", name_list(vapply(shards[runs[[i]]], `[[`, "", "label")),
            " failed: ", conditionMessage(e))
    })
    running[i] <- list(NULL)
    if (i + width <= length(runs)) running[[i + width]] <- launch(i + width)
    collect(runs[[i]], value)
  }
}

# The model as a pass over the snapshot needs it: without the environment
# the formula was made in (the subset, weights and offset it evaluates
# there are in the snapshot already), which could hold anything of the
# caller's and would go to every worker with every future.
snapshot_model <- function(model) {
  model$env <- NULL
  model$formula <- NULL
  attr(model$terms, ".Environment") <- baseenv()
  model
}

# A pass's runs on workers: each returns its head, block results and tail,
# which the leader takes in order.
run_shards_on_workers <- function(shards, starts, model, compute, leader, columns = NULL, block_bytes = 0) {
  max_rows <- if (block_bytes > 0) max(1, floor(run_results_bytes / block_bytes)) * block_size else Inf
  runs <- worker_runs(model$counts, max_size = max_rows)
  task <- with_only(function(r, part) run_pass(part, model, starts[r[1L]], compute, columns = columns),
                    model = snapshot_model(model), starts = starts, compute = compute, columns = columns)
  on_workers(shards, runs, task, function(r, part) {
    leader$head(part$head)
    for (b in part$blocks) leader$block(b)
    leader$tail(r, part)
  })
}
