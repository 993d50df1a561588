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

shard_runner <- function() {
  if (!requireNamespace("future", quietly = TRUE) || future::nbrOfWorkers() <= 1) return(run_shards_here)
  run_shards_on_workers
}

# At most as many shards in flight as there are workers; parts are
# collected in shard order, so a worker's failure stops the pass before any
# later part is used, and is reported with the shard's name.
run_shards_on_workers <- function(shards, starts, spec, compute, leader) {
  for (s in seq_along(shards)) {
    if (shards[[s]]$kind == "db" && !is.function(shards[[s]]$con)) {
      abort("bad_input", shards[[s]]$label, " holds an open connection, which a worker process cannot ",
            "use: give db_rows() a function that opens the connection, e.g. ",
            "function() DBI::dbConnect(RSQLite::SQLite(), path).")
    }
  }
  width <- max(1L, future::nbrOfWorkers())
  launch <- function(s) {
    shard <- shards[[s]]
    start <- starts[s]
    run <- shard_pass
    future::future(run(shard, spec, start, compute), seed = NULL, packages = "Quorvantis",
                   globals = list(run = run, shard = shard, spec = spec, start = start, compute = compute))
  }
  running <- list()
  for (s in seq_len(min(width, length(shards)))) running[[s]] <- launch(s)
  for (s in seq_along(shards)) {
    part <- tryCatch(future::value(running[[s]]), error = function(e) {
      if (inherits(e, "quorvantis_error")) stop(e)
      abort("worker", "The worker reading ", shards[[s]]$label, " failed: ", conditionMessage(e))
    })
    running[s] <- list(NULL)
    nxt <- s + width
    if (nxt <= length(shards)) running[[nxt]] <- launch(nxt)
    leader$head(part$head)
    for (b in part$blocks) leader$block(b)
    leader$tail(s, part)
  }
}
