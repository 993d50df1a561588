# bench/speedup.png: the kernels' speed-ups over the straightforward loop
# (G = 1e4 for the cluster kernel) and, when the section "interface" ran,
# the interface's over sandwich, by p, with the targets as crosses.
# `kernels` and `interface` are what bench_kernels() and bench_interface()
# return (interface may be NULL).

# For each p, the kernels' speed-ups at the largest n measured at that p.
largest_n <- function(tab) {
  keep <- tab$n == ave(tab$n, tab$p, FUN = max)
  tab[keep, , drop = FALSE][order(tab$p[keep]), , drop = FALSE]
}

speedup_series <- function(kernels, interface) {
  series <- list()
  add_series <- function(label, x, y, col, lty, pch) {
    ok <- is.finite(y)
    if (any(ok)) series[[length(series) + 1L]] <<- list(label = label, x = x[ok], y = y[ok],
                                                       col = col, lty = lty, pch = pch)
  }
  hc0_tab <- kernels$hc0; cluster_tab <- kernels$cluster
  for (wt in c(FALSE, TRUE)) {
    t <- largest_n(hc0_tab[hc0_tab$weighted == wt, ])
    add_series(sprintf("HC0 kernel vs straightforward, %s", if (wt) "weighted" else "unweighted"),
               t$p, t$straight / t$kernel, "#1f77b4", if (wt) 2 else 1, 19)
  }
  for (wt in c(FALSE, TRUE)) {
    t <- largest_n(cluster_tab[cluster_tab$G == 1e4 & cluster_tab$weighted == wt, ])
    add_series(sprintf("cluster kernel vs straightforward,\nG = 1e4, %s", if (wt) "weighted" else "unweighted"),
               t$p, t$straight / t$kernel, "#d62728", if (wt) 2 else 1, 17)
  }
  iface_tab <- interface$table
  if (!is.null(iface_tab)) {
    for (kind in c("HC0", "cluster")) {
      t <- iface_tab[iface_tab$kind == kind, ]
      add_series(sprintf("vcov_%s vs sandwich::%s,\nn = %s%s", if (kind == "HC0") "hc" else "cl",
                         if (kind == "HC0") "vcovHC" else "vcovCL", fmt_n(interface$n),
                         if (kind == "HC0") "" else sprintf(", G = %s", fmt_n(interface$G))),
                 t$p, t$sandwich / t$interface, if (kind == "HC0") "#2ca02c" else "#9467bd", 1, 15)
    }
  }
  if (!is.null(interface) && !is.na(interface$hc0_name)) {
    for (i in seq_along(series)) series[[i]]$label <- sub("vcov_hc", interface$hc0_name, series[[i]]$label, fixed = TRUE)
  }
  if (!is.null(interface) && !is.na(interface$cluster_name)) {
    for (i in seq_along(series)) series[[i]]$label <- sub("vcov_cl", interface$cluster_name, series[[i]]$label, fixed = TRUE)
  }
  series
}

plot_speedups <- function(file, kernels, interface) {
  n_by_p <- unique(largest_n(kernels$hc0)[, c("n", "p")])
  n_label <- paste(sprintf("n = %s for p = %s", fmt_n(as.numeric(names(split(n_by_p$p, n_by_p$n)))),
                           vapply(split(n_by_p$p, n_by_p$n), paste, "", collapse = ", ")),
                   collapse = "; ")
  series <- speedup_series(kernels, interface)
  targets_pts <- data.frame(p = c(10, 30, 30, 10, 10), y = c(8, 12, 3, 50, 20),
                            col = c("#1f77b4", "#1f77b4", "#d62728", "#2ca02c", "#9467bd"))
  png(file, width = 1100, height = 620, res = 110)
  op <- par(no.readonly = TRUE)
  layout(matrix(1:2, 1), widths = c(3, 1.6))
  par(mar = c(4.5, 4.5, 3.5, 0.5))
  all_y <- c(unlist(lapply(series, `[[`, "y")), targets_pts$y, 1)
  plot(NA, xlim = range(kernels$p) * c(0.9, 1.1), ylim = range(all_y) * c(0.7, 1.4), log = "xy",
       xaxt = "n", xlab = "p (columns of X)", ylab = "speed-up (times faster, log scale)",
       main = "Quorvantis speed-ups by p")
  mtext(sprintf("kernels: %s", n_label), side = 3, line = 0.4, cex = 0.8)
  axis(1, at = kernels$p)
  abline(h = 1, col = "grey60")
  for (sr in series) lines(sr$x, sr$y, type = "b", col = sr$col, lty = sr$lty, pch = sr$pch, lwd = 2)
  points(targets_pts$p, targets_pts$y, pch = 4, cex = 1.6, lwd = 2, col = targets_pts$col)
  text(targets_pts$p, targets_pts$y, paste0(targets_pts$y, "x"), pos = 4, cex = 0.75,
       col = targets_pts$col)
  par(mar = c(4.5, 0, 3.5, 0))
  plot.new()
  legend("center", bty = "n", cex = 0.85, y.intersp = 1.6,
         legend = c(vapply(series, `[[`, "", "label"), "target"),
         col = c(vapply(series, `[[`, "", "col"), "black"),
         lty = c(vapply(series, `[[`, 0, "lty"), NA), pch = c(vapply(series, `[[`, 0, "pch"), 4),
         lwd = 2)
  par(op)
  invisible(dev.off())
}
