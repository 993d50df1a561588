# Which robust covariance a call asks for. Every exported function and
# method turns its `type`, `cluster` and `cadjust` into a choice here:
#   type     the resolved type (resolve_type(): its record, cadjust, name);
#   cluster  the cluster variables lined up with the model's rows, or NULL;
#   label    how the clusters were given ("~ ID"), or NULL;
#   stored   whether they are a logit_ls fit's own clusters.
# The names mean one thing everywhere: CR names are cluster-robust (with the
# call's clusters, or a logit_ls fit's own), HC names heteroskedasticity-
# robust; only when the call itself gives clusters do HC names take
# sandwich::vcovCL()'s meaning (HC0 for CR1, and so on, R/types.R). A
# logit_ls fit carries a choice of its own: a call that gives neither type
# nor clusters takes it. Other fits (glm, nls) have none: the call's
# defaults apply.

# `x` the fit; `d` its model_data() (NULL: x is a fit of the package,
# whose rows the choice reads from it); `cluster_given` whether the call
# gave `cluster` (NULL then means none); `defaults` the type when none is
# given and the fit has none to offer, by clustering (c(clustered =, plain
# =)); `offered` limits the types the caller accepts. A fit to a source
# takes clusters as its columns (source_clusters()); every other rule is
# the same for both homes of the rows.
covariance_choice <- function(x, d, type = NULL, cluster = NULL, cluster_given = TRUE, cadjust = NULL,
                              defaults = c(clustered = "CR2", plain = "HC3"), offered = NULL) {
  stored <- is_package_fit(x) && !cluster_given
  if (stored) {
    cols <- if (type_is_hc(type)) NULL else fit_clusters(x)  # an HC name sets the fit's clusters aside
    label <- if (!is.null(cols)) x$cluster_label
  } else {
    cols <- if (!is.null(cluster)) given_clusters(x, d, cluster)
    label <- if (!is.null(cluster)) cluster_label(cluster, cols)
  }
  clustered <- !is.null(cols)
  default <- defaults[[if (clustered) "clustered" else "plain"]]
  if (stored && is.null(type) && identical(clustered, !is.null(fit_clusters(x)))) default <- x$type
  list(type = resolve_type(type, clustered, cadjust, default = default, offered = offered),
       cluster = cols, label = label, stored = stored && clustered)
}

# Whether x is a fit of the package (in memory, or to rows from a source).
is_package_fit <- function(x) inherits(x, "quorvantis_fit")

# A fit's own clusters: lined up with its rows in memory; a source's
# clustering column (source_clusters()); NULL for none.
fit_clusters <- function(x) {
  if (inherits(x, "quorvantis_source_fit")) source_clusters(x$source_model$cluster) else x$cluster
}

# Clusters given by a call: for rows in memory lined up with the model's
# rows (cluster_columns()); for a source, its columns.
given_clusters <- function(x, d, cluster) {
  if (inherits(x, "quorvantis_source_fit")) return(source_clusters(source_cluster_names(cluster)))
  n_rows <- if (is.null(d)) length(x$y) else nrow(d$X)
  fit <- if (is.null(d)) x else d$fit
  na_action <- if (is.null(d)) x$na.action else d$na_action
  cluster_columns(cluster, n_rows, fit, na_action)
}

# The clusters of a fit to a source: the names of its clustering columns,
# one list element per variable (as cluster_columns() gives one per
# variable in memory), or NULL.
source_clusters <- function(vars) {
  if (is.null(vars)) return(NULL)
  structure(as.list(vars), names = vars, class = "quorvantis_source_clusters")
}

# The columns that a source's `cluster` names: a one-sided formula of
# column names joined by + (~ id, ~ firm + year), or their names.
source_cluster_names <- function(cluster) {
  if (inherits(cluster, "formula")) {
    labels <- if (length(cluster) == 2L) attr(stats::terms(cluster), "term.labels")
    if (length(labels) && all(labels %in% all.vars(cluster)) && attr(stats::terms(cluster), "intercept") == 1L) {
      return(labels)
    }
  } else if (is.character(cluster) && length(cluster) && !anyNA(cluster)) {
    return(cluster)
  }
  abort("bad_input", "For rows read from a source, cluster names columns of the source: a one-sided ",
        "formula such as ~ id (or ~ firm + year for two-way clustering), or their names.")
}

# The type a fit's methods use by default: `type`, or CR2 with clusters and
# HC3 without. An HC name with clusters is refused: a fit's methods read HC
# names as heteroskedasticity-robust (setting its clusters aside, as
# sandwich::vcovHC() does), so it would not mean what sandwich::vcovCL()
# means by it.
fit_type <- function(type, clustered) {
  if (clustered && type_is_hc(type)) {
    cr <- cluster_spellings[type]
    abort("bad_input", "type = \"", type, "\" with a cluster: the fit's methods take HC types as ",
          "heteroskedasticity-robust, which would set its clusters aside. ",
          if (!is.na(cr)) paste0("For sandwich::vcovCL()'s ", type, " with these clusters give type = \"", cr,
                                 "\"; for ", type, " give no cluster.")
          else paste0(type, " has no cluster-robust form."))
  }
  resolve_type(type, clustered, default = if (clustered) "CR2" else "HC3")$name
}

# The covariance_choice() of a method's arguments on a fit of the package.
fit_choice <- function(object, type, cluster, cluster_given, cadjust = NULL) {
  covariance_choice(object, NULL, type, cluster, cluster_given, cadjust)
}

type_is_hc <- function(type) is.character(type) && length(type) == 1L && type %in% hc_type_names

# "~ ID", or the names of the cluster variables.
cluster_label <- function(cluster, cols) {
  if (inherits(cluster, "formula")) return(paste(deparse(cluster, width.cutoff = 500L), collapse = ""))
  paste(names(cols), collapse = " + ")
}

# "CR2 (Bell-McCaffrey), clustered by ~ ID" and the like, for printing.
describe_choice <- function(choice) {
  what <- type_label(choice$type)
  if (is.null(choice$cluster)) return(paste0(what, ", heteroskedasticity-robust"))
  paste0(what, ", clustered by ", choice$label)
}
