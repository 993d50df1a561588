# The robust covariances of a logit_ls fit, computed once per choice and
# reused by every method (vcov, summary, confint, predict, tidy, coeftest,
# marginaleffects). A fit keeps them in its environment `cache`, keyed by
# the type's name (which carries cadjust) and the clusters: the fit's own,
# or, for clusters given by a call, the cluster variables themselves,
# compared with identical() (a copy of a vector shares its memory, so the
# entry holds no second copy of it). An entry belongs to the coefficients
# it was computed at; a fit modified by hand does not reuse another's.
# At most cache_size entries are kept, the oldest dropped first.

cache_size <- 8L

# The entry of `choice` in x's cache, or NULL.
cache_lookup <- function(x, choice) {
  cache <- x$cache
  if (!is.environment(cache)) return(NULL)
  for (entry in cache$entries) {
    if (identical(entry$type, choice$type$name) && same_clusters(entry, choice) &&
        identical(entry$coefficients, x$coefficients)) {
      return(entry$value)
    }
  }
  NULL
}

# Keeps `value` as the entry of `choice` (replacing an entry it extends)
# and returns it.
cache_store <- function(x, choice, value) {
  cache <- x$cache
  if (!is.environment(cache)) return(value)
  entries <- cache$entries
  same <- vapply(entries, function(entry) {
    identical(entry$type, choice$type$name) && same_clusters(entry, choice)
  }, logical(1))
  entries <- c(entries[!same], list(list(type = choice$type$name, stored = choice$stored,
                                         cluster = if (!choice$stored) choice$cluster,
                                         coefficients = x$coefficients, value = value)))
  if (length(entries) > cache_size) entries <- entries[-seq_len(length(entries) - cache_size)]
  cache$entries <- entries
  value
}

same_clusters <- function(entry, choice) {
  if (entry$stored || choice$stored) return(entry$stored && choice$stored)
  identical(entry$cluster, choice$cluster)
}

# The value cached for `choice` when it holds `needed` (names of its
# components), else compute(cached) (given what is cached, or NULL), stored
# with what is cached then (compute() may have kept more itself).
cached <- function(x, choice, needed, compute) {
  have <- cache_lookup(x, choice)
  if (!is.null(have) && all(needed %in% names(have))) return(have)
  value <- compute(have)
  have <- cache_lookup(x, choice)  # with what compute() itself kept meanwhile
  if (!is.null(have)) value <- c(value, have[setdiff(names(have), names(value))])
  cache_store(x, choice, value)
}
