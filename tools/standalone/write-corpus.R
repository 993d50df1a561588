# Writes the stored corpus (tools/corpus.rds) as the binary input of
# corpus_bits (format at the top of corpus_bits.cpp), and the R package's own
# results (the first Quorvantis on .libPaths()) for the same cases in corpus_bits's output format: J
# then V of every case, p * p doubles each, column-major, little-endian. The
# md5 of that file is then what every standalone build must reproduce.
#
#   Rscript tools/standalone/write-corpus.R CORPUS.rds CORPUS.bin R-RESULTS.bin
#
# Cases on which the package's routine stops with an error are left out of
# both files (the standalone program has none of the R layer's checks).

library(Quorvantis)
cat("write-corpus: Quorvantis loaded from", dirname(dirname(dirname(getLoadedDLLs()[["Quorvantis"]][["path"]]))), "\n")
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3L) stop("usage: write-corpus.R CORPUS.rds CORPUS.bin R-RESULTS.bin")
cases <- readRDS(args[[1L]])

# The arguments as the routines convert them: doubles, integer cluster
# indices and count; absent (NULL) weights stay absent.
coerce_args <- function(a) {
  for (name in c("X", "fitted_values", "outcome", "prior_weights")) {
    if (!is.null(a[[name]])) storage.mode(a[[name]]) <- "double"
  }
  if (!is.null(a$cluster_index)) {
    storage.mode(a$cluster_index) <- "integer"
    a$n_clusters <- as.integer(a$n_clusters)
  }
  a
}

ns <- asNamespace("Quorvantis")
corpus <- file(args[[2L]], "wb")
results <- file(args[[3L]], "wb")
int <- function(v, con) writeBin(as.integer(v), con, size = 4L, endian = "little")
dbl <- function(v, con) writeBin(as.double(v), con, size = 8L, endian = "little")

kept <- Filter(Negate(is.null), lapply(cases, function(case) {
  routine <- switch(case$routine, hc0 = "sandwich_hc0_logit_accumulate",
                    cluster = "sandwich_cluster_logit_accumulate")
  res <- tryCatch(do.call(get(routine, envir = ns), case$args, quote = TRUE),
                  error = function(e) NULL)
  if (is.null(res)) NULL else list(case = case, args = coerce_args(case$args), res = res)
}))

writeBin(charToRaw("QVCORPUS"), corpus)
int(c(1L, length(kept)), corpus)
for (k in kept) {
  a <- k$args
  cluster <- k$case$routine == "cluster"
  # The coerced inputs must be what the routine computed on: same shape as J.
  stopifnot(identical(dim(k$res$J), rep(ncol(a$X), 2L)), length(a$fitted_values) == nrow(a$X))
  int(c(as.integer(cluster), as.integer(!is.null(a$prior_weights)), nrow(a$X), ncol(a$X),
        if (cluster) a$n_clusters else 0L), corpus)
  dbl(a$X, corpus)
  dbl(a$fitted_values, corpus)
  dbl(a$outcome, corpus)
  if (!is.null(a$prior_weights)) dbl(a$prior_weights, corpus)
  if (cluster) int(a$cluster_index, corpus)
  dbl(k$res$J, results)
  dbl(k$res$V, results)
}
close(corpus)
close(results)
cat(sprintf("write-corpus: %d of %d cases kept (%d hc0, %d cluster; %d stopped with an error)\n",
            length(kept), length(cases), sum(vapply(kept, function(k) k$case$routine == "hc0", NA)),
            sum(vapply(kept, function(k) k$case$routine == "cluster", NA)),
            length(cases) - length(kept)))
