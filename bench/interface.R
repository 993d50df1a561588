# Section "interface": the full covariance through the package's exported
# functions (HC0 and clustered) against sandwich::vcovHC() and
# sandwich::vcovCL() on one glm(y ~ . - g, family = gaussian(link = "logit"))
# fit per p (only the covariance is timed, not the fit), with the cluster
# kernel timed alone, interleaved with the clustered call, on the inputs the
# interface gives it. Its heading in bench/results.md: "Full covariance:
# interface vs sandwich".
#
# Targets (interface_targets(), below the measurement):
#   full HC0 covariance: interface vs sandwich::vcovHC       >= 50 x at p = 10
#   full cluster covariance: interface vs sandwich::vcovCL   >= 25 x at p = 10
#   the cluster kernel's share of the full cluster call      >= 0.75 (the R-side work at most a quarter)
#
# bench_interface(quick) returns list(targets, report, table, hc0_name,
# cluster_name, n, G): the targets table, its lines of results.md, and for
# speedup.png the table of times, the functions found and the case's n, G.

## ---- Configuration --------------------------------------------------------

# The package's exported covariance functions. The first name of each list
# that getNamespaceExports("Quorvantis") returns is used; failing that, the
# first exported function whose name matches the pattern. When there is none,
# or the call fails, the interface column is left out with a note.
interface <- list(
  hc0_names     = c("vcov_hc", "vcov_hc0", "vcovHC_logit"),
  hc0_pattern   = "hc0|vcov_?hc",
  cluster_names = c("vcov_cl", "vcov_cluster", "vcovCL_logit"),
  cluster_pattern = "vcov_?cl|cluster",
  # How each is called on the fitted glm, like for like with
  # sandwich::vcovHC(fit, type = "HC0") and
  # sandwich::vcovCL(fit, cluster = ~g, type = "HC0"). `cluster` holds every
  # row's cluster (integers 1..G, the column `g` of the model's data), for an
  # interface that takes a vector instead of a formula.
  call_hc0      = function(f, fit) f(fit, type = "HC0"),
  call_cluster  = function(f, fit, cluster) f(fit, cluster = ~g, type = "HC0")
)

interface_grid <- function(quick) {
  if (quick) list(n = 1e5, p = 10, G = 1e4) else list(n = 1e6, p = c(5, 10, 30), G = 1e4)
}

bench_interface <- function(quick) {
  grid <- interface_grid(quick)
  funs <- interface_functions()
  have_sandwich <- installed("sandwich")
  if (!have_sandwich) note("package sandwich is not installed; sandwich column left out.")
  tab <- if (have_sandwich || !is.na(funs$hc0) || !is.na(funs$cluster)) {
    do.call(rbind, lapply(grid$p, function(p) measure_interface_case(as.integer(grid$n), p, as.integer(grid$G),
                                                                    funs, have_sandwich)))
  }
  list(targets = interface_targets(tab, grid), report = interface_report(tab), table = tab,
       hc0_name = funs$hc0, cluster_name = funs$cluster, n = grid$n, G = grid$G)
}

find_export <- function(names, pattern, exports) {
  is_fun <- function(nm) is.function(tryCatch(getExportedValue("Quorvantis", nm), error = function(e) NULL))
  hit <- intersect(names, exports)
  hit <- Filter(is_fun, hit)
  if (length(hit)) return(hit[[1]])
  hit <- Filter(is_fun, sort(grep(pattern, exports, value = TRUE, ignore.case = TRUE)))
  if (length(hit)) hit[[1]] else NA_character_
}

# list(hc0, cluster): the names of the exported functions used (NA: none).
interface_functions <- function() {
  exports <- tryCatch(getNamespaceExports("Quorvantis"), error = function(e) character())
  hc0_name <- find_export(interface$hc0_names, interface$hc0_pattern, exports)
  cluster_name <- find_export(interface$cluster_names, interface$cluster_pattern, exports)
  if (is.na(hc0_name)) note("no exported HC0 covariance function found (exports: ",
                            if (length(exports)) paste(exports, collapse = ", ") else "none",
                            "); interface column for HC0 left out.")
  if (is.na(cluster_name)) note("no exported clustered covariance function found; interface column ",
                                "for clusters left out.")
  list(hc0 = hc0_name, cluster = cluster_name)
}

# One p: the glm fitted once, then the HC0 and the clustered covariance.
measure_interface_case <- function(n, p, G, funs, have_sandwich) {
  t_fit <- system.time(fit <- simulated_glm(n, p, seed = 3000, clusters = list(g = G)))[["elapsed"]]
  message(sprintf("interface, n = %s, p = %d: glm fitted in %.1f s (%d iterations)",
                  fmt_n(n), p, t_fit, fit$iter))
  cluster <- fit$data$g
  rows <- list()
  for (kind in c("HC0", "cluster")) {
    fname <- if (kind == "HC0") funs$hc0 else funs$cluster
    fns <- list()
    if (!is.na(fname)) {
      f <- getExportedValue("Quorvantis", fname)
      fns$interface <- if (kind == "HC0") function() interface$call_hc0(f, fit)
                       else function() interface$call_cluster(f, fit, cluster)
    }
    if (have_sandwich) {
      fns$sandwich <- if (kind == "HC0") function() sandwich::vcovHC(fit, type = "HC0")
                      else function() sandwich::vcovCL(fit, cluster = ~g, type = "HC0")
    }
    if (kind == "cluster" && !is.na(fname)) {
      # the kernel alone on the inputs the interface gives it, to tell the
      # interface's own work (cluster coding, row preparation) from it
      k_in <- list(X = stats::model.matrix(fit), index = match(cluster, unique(cluster)) - 1L,
                   mu = stats::fitted(fit), y = fit$y)
      fns$kernel <- function() {
        Quorvantis:::sandwich_cluster_logit_accumulate(k_in$X, k_in$index, G, k_in$mu, k_in$y)
      }
    }
    res <- measure(fns)
    for (m in names(res$errors)) {
      note(sprintf("%s failed on the fitted glm (n = %s, p = %d): %s",
                   if (m == "interface") paste0("Quorvantis::", fname) else "sandwich",
                   fmt_n(n), p, res$errors[[m]]))
    }
    it <- res$interface; sw <- res$sandwich
    diff <- NA_real_
    if (!is.null(sw) && !is.null(it)) {
      diff <- tryCatch(rel_diff(it$value, sw$value), error = function(e) NA_real_)
    }
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, p = p, kind = kind, G = if (kind == "HC0") NA_integer_ else G, fit = t_fit,
      fun = if (is.na(fname) || is.null(it)) NA_character_ else fname,
      interface = if (is.null(it)) NA_real_ else it$median,
      sandwich = if (is.null(sw)) NA_real_ else sw$median,
      kernel = if (is.null(res$kernel)) NA_real_ else res$kernel$median,
      runs = sprintf("%s/%s", if (is.null(it)) "-" else it$runs, if (is.null(sw)) "-" else sw$runs),
      diff = diff, cpu = res$cpu_share, cpus = res$cpus)
    message(sprintf("  %-7s interface %s  sandwich %s", kind,
                    if (is.null(it)) "        -" else sprintf("%9.2f ms", 1e3 * it$median),
                    if (is.null(sw)) "        -" else sprintf("%9.2f ms", 1e3 * sw$median)))
  }
  rm(fit, cluster, res, fns)
  invisible(gc())
  do.call(rbind, rows)
}

interface_targets <- function(iface_tab, grid) {
  at_p10 <- function(kind) {
    if (is.null(iface_tab)) NULL else iface_tab[iface_tab$kind == kind & iface_tab$p == 10, , drop = FALSE]
  }
  targets <- lapply(c("HC0", "cluster"), function(kind) {
    t <- at_p10(kind)
    res <- list(value = NA_real_, where = "")
    if (!is.null(t) && nrow(t) && is.finite(t$interface[1]) && is.finite(t$sandwich[1])) {
      res <- list(value = t$sandwich[1] / t$interface[1],
                  where = sprintf("n = %s, p = 10%s", fmt_n(t$n[1]),
                                  if (kind == "cluster") sprintf(", G = %s", fmt_n(t$G[1])) else ""))
    }
    at_least_target(sprintf("full %s covariance: interface vs sandwich::%s, p = 10", kind,
                            if (kind == "HC0") "vcovHC" else "vcovCL"),
                    if (kind == "HC0") 50 else 25, res,
                    sprintf("n = %s%s", fmt_n(grid$n),
                            if (kind == "cluster") sprintf(", G = %s", fmt_n(grid$G)) else ""))
  })
  t <- at_p10("cluster")
  res <- list(value = NA_real_, where = "")
  if (!is.null(t) && nrow(t) && is.finite(t$kernel[1]) && is.finite(t$interface[1])) {
    res <- list(value = t$kernel[1] / t$interface[1],
                where = sprintf("n = %s, p = 10, G = %s", fmt_n(t$n[1]), fmt_n(t$G[1])))
  }
  share <- at_least_target("the cluster kernel's share of the full cluster covariance call (the R-side work at most a quarter)",
                           0.75, res, sprintf("n = %s, p = 10, G = %s", fmt_n(grid$n), fmt_n(grid$G)))
  do.call(rbind, c(targets, list(share)))
}

interface_report <- function(iface_tab) {
  if (is.null(iface_tab)) return(c("## Full covariance: interface vs sandwich", "", "Not measured.", ""))
  iface_md <- data.frame(
    n = fmt_n(iface_tab$n), p = iface_tab$p, kind = iface_tab$kind,
    G = ifelse(is.na(iface_tab$G), "-", fmt_n(iface_tab$G)),
    `Quorvantis function` = ifelse(is.na(iface_tab$fun), "-", iface_tab$fun),
    `interface (ms)` = ms(iface_tab$interface),
    `of which kernel (ms)` = ms(iface_tab$kernel),
    `sandwich (ms)` = ms(iface_tab$sandwich),
    `sandwich / interface` = ratio(iface_tab$sandwich, iface_tab$interface),
    `runs i/s` = iface_tab$runs, `rel. diff` = sci(iface_tab$diff),
    `glm fit (s, not timed)` = sprintf("%.1f", iface_tab$fit),
    `CPU share` = sprintf("%.2f", iface_tab$cpu), CPU = iface_tab$cpus, check.names = FALSE)
  c("## Full covariance: interface vs sandwich", "", md_table(iface_md), "",
    "sandwich: `vcovHC(fit, type = \"HC0\")` and `vcovCL(fit, cluster = ~g, type = \"HC0\")` on `glm(y ~ . - g, family = gaussian(link = \"logit\"))`; only the covariance is timed, not the fit. vcovCL applies its default G/(G - 1) adjustment.", "")
}
