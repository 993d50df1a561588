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

# `x` the fit; `d` its model_data() (NULL: x is a logit_ls fit, whose rows
# the choice reads from it); `cluster_given` whether the call gave
# `cluster` (NULL then means none); `defaults` the type when none is given
# and the fit has none to offer, by clustering (c(clustered =, plain =));
# `offered` limits the types the caller accepts.
covariance_choice <- function(x, d, type = NULL, cluster = NULL, cluster_given = TRUE, cadjust = NULL,
                              defaults = c(clustered = "CR2", plain = "HC3"), offered = NULL) {
  stored <- inherits(x, "logit_ls") && !cluster_given
  if (stored) {
    cols <- if (type_is_hc(type)) NULL else x$cluster  # an HC name sets the fit's clusters aside
    label <- if (!is.null(cols)) x$cluster_label
  } else {
    n_rows <- if (is.null(d)) length(x$y) else nrow(d$X)
    fit <- if (is.null(d)) x else d$fit
    na_action <- if (is.null(d)) x$na.action else d$na_action
    cols <- if (is.null(cluster)) NULL else cluster_columns(cluster, n_rows, fit, na_action)
    label <- if (is.null(cluster)) NULL else cluster_label(cluster, cols)
  }
  clustered <- !is.null(cols)
  default <- defaults[[if (clustered) "clustered" else "plain"]]
  if (stored && is.null(type) && identical(clustered, !is.null(x$cluster))) default <- x$type
  list(type = resolve_type(type, clustered, cadjust, default = default, offered = offered),
       cluster = cols, label = label, stored = stored && clustered)
}

# The covariance_choice() of a method's arguments on a logit_ls fit.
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
