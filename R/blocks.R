# The fixed order of every sum over rows read from a source. The rows that
# take part, in the source's order, are cut into blocks of block_size rows
# counted from the first; each block's sums are formed by the kernels (or,
# for per-cluster sums, by rowsum() in row order), and the blocks' sums are
# added in block order. Neither the chunks a source delivers nor the shards
# nor the workers that read them move a block's boundaries, so they change
# no bit.
#
# Why a kernel's block results add up exactly: the HC0 kernel divides each
# term by its number of rows before adding it. A block of block_size = 2^16
# rows (the last one padded with rows of weight zero, which the kernel
# skips but counts) gives sums of terms / 2^16, and a division by a power of
# two is exact and commutes with rounding (short of the subnormal range,
# below 2^-1006 here), so times 2^16 it gives the block's plain sums
# exactly. Those are added in block order and divided by n once. A source
# of one block (n <= 2^16) is one kernel call on its n rows, as in memory.
block_size <- 65536L

# Whether the source's n rows make more than one block.
several_blocks <- function(n) n > block_size

# Sets of rows (a design: X, y, w, offset, cluster codes and other
# clusterings' codes `clusters`; or, in the first pass, a frame's columns and
# cluster values): every component has one element (or matrix row) per row,
# or is NULL. design_rows() cuts rows from..to of one, bind_designs() joins
# them in order.
design_rows <- function(d, from, to) {
  if (to < from) return(NULL)
  slice_rows(d, from:to)
}

slice_rows <- function(v, at) {
  if (is.null(v)) NULL
  else if (is.matrix(v)) v[at, , drop = FALSE]
  else if (is.list(v)) lapply(v, slice_rows, at = at)
  else v[at]
}

bind_designs <- function(parts) {
  parts <- Filter(function(p) n_rows(p) > 0L, parts)
  if (length(parts) == 1L) return(parts[[1L]])
  if (!length(parts)) return(NULL)
  join_rows(parts)
}

join_rows <- function(parts) {
  first <- parts[[1L]]
  if (is.null(first)) NULL
  else if (is.matrix(first)) do.call(rbind, parts)
  else if (is.list(first)) {
    out <- lapply(seq_along(first), function(j) join_rows(lapply(parts, `[[`, j)))
    names(out) <- names(first)
    out
  } else if (is.factor(first) || is.object(first)) do.call(c, unname(parts))
  else unlist(parts, use.names = FALSE)
}

n_rows <- function(d) length(d$y)

# A run of consecutive shards' part of a pass: their design rows, read from
# the snapshot record by record and shard after shard, cut at the block
# boundaries of the whole source, given the number of rows before the run
# (`start`); with the codes of the clustering variables `columns`. A block
# that straddles two shards of the run is completed here. The rows before
# the run's first boundary (`head`) go to on_head(head) as soon as they are
# read (or at the end, when the run has no boundary), before any block; the
# result of compute() on each block that lies wholly in the run goes to
# emit(result), in order. Without on_head and emit (on a worker) the head
# and the results are returned. Returns also the rows after the run's last
# boundary (`tail`) and each shard's number of rows (`counts`).
run_pass <- function(shards, model, start, compute, on_head = NULL, emit = NULL, columns = NULL) {
  head_rows <- (block_size - start %% block_size) %% block_size
  count <- 0
  head <- list()
  head_done <- head_rows == 0
  pending <- list()
  pending_n <- 0
  blocks <- list()
  finish_head <- function() {
    head_done <<- TRUE
    if (!is.null(on_head)) {
      on_head(bind_designs(head))
      head <<- list()
    }
  }
  if (head_done && !is.null(on_head)) on_head(NULL)
  take <- function(d) {
    used <- 0L
    left <- n_rows(d)
    while (left > 0L) {
      if (!head_done) {
        m <- min(head_rows - count, left)
        head[[length(head) + 1L]] <<- design_rows(d, used + 1L, used + m)
        count <<- count + m
        if (count == head_rows) finish_head()
      } else {
        m <- min(block_size - pending_n, left)
        pending[[length(pending) + 1L]] <<- if (m == n_rows(d)) d else design_rows(d, used + 1L, used + m)
        pending_n <<- pending_n + m
        count <<- count + m
        if (pending_n == block_size) {
          result <- compute(bind_designs(pending))
          if (is.null(emit)) blocks[[length(blocks) + 1L]] <<- result else emit(result)
          pending <<- list()
          pending_n <<- 0
        }
      }
      used <- used + m
      left <- left - m
    }
  }
  counts <- numeric(length(shards))
  for (i in seq_along(shards)) {
    before <- count
    read_snapshot(shards[[i]], model, take, columns)
    counts[i] <- count - before
  }
  if (!head_done) finish_head()
  list(head = if (is.null(on_head)) bind_designs(head), blocks = blocks, tail = bind_designs(pending),
       counts = counts)
}

# A whole pass over the snapshot of the source: every run of shards' part
# (by `run_shards`, in this session or on workers) handed to the leader,
# which adds the blocks' results in block order. `compute(rows)` gives a
# block's results as a list; `add(total, result)` adds one into the running
# total (NULL at first). `columns` names the clustering variables whose
# codes the blocks need besides the fit's. Its progress is reported block
# by block as `label` (R/progress.R), where the blocks are computed.
source_pass <- function(model, compute, add, run_shards = run_shards_here, columns = NULL, label = "pass") {
  shards <- model$snapshot$shards
  starts <- c(0, cumsum(model$counts))[seq_along(model$counts)]
  progress <- progress_steps(ceiling(model$n / block_size), label)
  computed <- compute
  compute <- with_only(function(d) {
    result <- computed(d)
    progress()
    result
  }, computed = computed, progress = progress)
  total <- NULL
  pending <- NULL
  step <- function(result) total <<- add(total, result)
  leader <- list(
    # the head completes the block that the runs before began
    head = function(head) {
      pending <<- bind_designs(list(pending, head))
      if (n_rows(pending) == block_size) {
        step(compute(pending))
        pending <<- NULL
      }
    },
    block = step,
    tail = function(run, part) {
      changed <- which(part$counts != model$counts[run])
      if (length(changed)) {
        s <- run[changed[1L]]
        abort("source", "The snapshot of ", shards[[s]]$label, " holds ", part$counts[changed[1L]], " rows, ",
              "but the first pass found ", model$counts[s], ": refit the model.")
      }
      pending <<- bind_designs(list(pending, part$tail))
    })
  run_shards(shards, starts, model, compute, leader, columns)
  if (n_rows(pending)) step(compute(pending))
  total
}

# The shards' parts one after the other in this session, each block's
# result handed to the leader as soon as it is computed (so that only one
# is held).
run_shards_here <- function(shards, starts, model, compute, leader, columns = NULL) {
  for (s in seq_along(shards)) {
    part <- run_pass(shards[s], model, starts[s], compute, on_head = leader$head, emit = leader$block,
                     columns = columns)
    leader$tail(s, part)
  }
}

# The HC0 kernel on a block: J and V as the block's plain sums (several
# blocks) or, for a source of one block, as the kernel gives them (divided
# by n). A short last block is padded with rows of weight zero.
block_kernel <- function(X, mu, y, w, several) {
  if (!several) return(sandwich_hc0_logit_accumulate(X, mu, y, w))
  m <- nrow(X)
  if (m < block_size) {
    pad <- block_size - m
    X <- rbind(X, matrix(0, pad, ncol(X)))
    mu <- c(mu, rep(0.5, pad))
    y <- c(y, rep(0.5, pad))
    w <- c(if (is.null(w)) rep(1, m) else w, numeric(pad))
  }
  parts <- sandwich_hc0_logit_accumulate(X, mu, y, w)
  list(J = parts$J * block_size, V = parts$V * block_size)
}

# The running total with one more block's results: the first block's as
# they are, then each added in order (NULL entries skipped). Per-cluster
# sums (`clusters`) go into the G-row matrix of an accumulator the caller
# starts (cluster_totals()).
add_sums <- function(total, result) {
  for (nm in names(result)) {
    if (is.null(result[[nm]])) next
    if (nm == "clusters") total$clusters$add(result$clusters)
    else total[[nm]] <- if (is.null(total[[nm]])) result[[nm]] else total[[nm]] + result[[nm]]
  }
  total
}

# Per-cluster sums of `width` columns for G clusters, all zero at first:
# add(block) adds a block's per-cluster sums (a matrix with a row per
# cluster of the block, rownames their indices) to their clusters' rows,
# sums() gives the G x width matrix. The matrix is changed in place, which
# R does for a variable of the function's own environment: a copy per block
# would cost the matrix's size each time.
cluster_totals <- function(G, width) {
  sums <- matrix(0, G, width)
  list(add = function(block) {
    at <- as.integer(rownames(block))
    for (j in seq_len(width)) sums[at, j] <<- sums[at, j] + block[, j]  # (a column's temporaries at a time)
    invisible()
  }, sums = function() sums)
}
