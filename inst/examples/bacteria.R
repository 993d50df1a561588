# Logistic regression with robust inference on MASS::bacteria: presence
# (y = "y") or absence (y = "n") of H. influenzae in 50 children with otitis
# media, tested at weeks 0, 2, 4, 6 and 11, under placebo, a drug, or the
# drug with extra encouragement to comply. The repeated tests of one child
# (ID) are correlated, so the child is the cluster.

library(Quorvantis)
if (!requireNamespace("MASS", quietly = TRUE)) stop("This example needs the MASS package.")

bacteria <- MASS::bacteria
bacteria$infected <- bacteria$y == "y"

# Logistic regression by maximum likelihood (glm(family = binomial)'s model),
# from no start values; its methods use CR2 standard errors by child, with
# Satterthwaite degrees of freedom.
fit <- logit_ml(infected ~ trt + week, data = bacteria, cluster = ~ ID)
print(summary(fit))

cat("\nOdds ratios with 95% intervals: model-based (glm), CR1 and CR2 by child:\n")
g <- glm(infected ~ trt + week, family = binomial, data = bacteria)
odds <- function(ci) round(exp(ci[-1, , drop = FALSE]), 3)
print(cbind(OR = round(exp(coef(fit))[-1], 3), model = odds(confint.default(g)),
            CR1 = odds(confint(fit, type = "CR1")), CR2 = odds(confint(fit))))
cat(sprintf("The same coefficients as glm's: largest relative difference %.1e\n",
            max(abs(coef(fit) / coef(g) - 1))))

cat("\nStandard errors of every type (CR types by child; HC types ignore the clusters):\n")
types <- c("HC0", "HC1", "HC3", "CR0", "CR1", "CR2", "CR3")
se <- sapply(types, function(type) sqrt(diag(vcov(fit, type = type))))
print(round(se, 4))

cat("\nEstimates with model-based, HC2 and CR2 (by child) standard errors, and CR2's",
    "Satterthwaite degrees of freedom:\n")
print(robust_table(fit), digits = 4)

cat("\nThe probability of infection at weeks 0 and 11, by treatment, with CR2 standard errors:\n")
new <- expand.grid(week = c(0, 11), trt = levels(bacteria$trt))
p <- predict(fit, newdata = new, type = "response", se.fit = TRUE)
print(cbind(new, probability = round(p$fit, 3), se = round(p$se.fit, 3)))

# The two matrices the native kernels compute: with the prior weights over
# mu (1 - mu), J is Fisher's information and V the meat of the scores. The
# covariance is J^-1 V J^-1 / n for HC0 and J^-1 V J^-1 / G (times
# G / (G - 1)) by child.
hc0 <- sandwich_parts(fit)
by_child <- sandwich_parts(fit, cluster = ~ ID)
cat(sprintf("\nHC0 kernel, n = %d rows\nJ (bread):\n", hc0$n))
print(hc0$J, digits = 6)
cat("V (meat):\n")
print(hc0$V, digits = 6)
cat(sprintf("\nCluster kernel, G = %d children\nV (meat):\n", by_child$G))
print(by_child$V, digits = 6)

# The same model from rows that are not in memory: a Parquet file read one
# row group (of 50 rows) at a time, and an SQLite table read 64 rows at a
# time. Each pass over the rows sums fixed blocks of them in order, so both
# give the same bits; 220 rows are one block, fitted as the same rows in
# memory, so those are the in-memory fit's bits too.
if (requireNamespace("nanoparquet", quietly = TRUE) && requireNamespace("RSQLite", quietly = TRUE)) {
  rows <- bacteria[c("infected", "trt", "week", "ID")]
  rows$trt <- as.character(rows$trt)  # as a file or database holds it: text, whose levels sort
  rows$ID <- as.character(rows$ID)
  rows$order <- seq_len(nrow(rows))
  path <- tempfile(fileext = ".parquet")
  nanoparquet::write_parquet(rows, path, options = nanoparquet::parquet_options(num_rows_per_row_group = 50L))
  db <- DBI::dbConnect(RSQLite::SQLite(), ":memory:")
  DBI::dbWriteTable(db, "bacteria", rows)
  from_file <- logit_ml(infected ~ trt + week, data = parquet_rows(path), cluster = ~ ID)
  from_db <- logit_ml(infected ~ trt + week, cluster = ~ ID,
                      data = db_rows(db, "bacteria", order_by = "order", chunk_rows = 64))
  in_memory <- logit_ml(infected ~ trt + week, data = rows, cluster = ~ ID)
  cat("\nFrom a Parquet file (", length(nanoparquet::read_parquet_metadata(path)$row_groups$num_rows),
      " row groups) and from SQLite, CR2 by child:\n", sep = "")
  print(summary(from_file)$coefficients[, 1:4], digits = 5)
  same <- function(f) {
    identical(f(from_file), f(from_db)) && identical(f(from_file), f(in_memory))
  }
  cat(sprintf("Identical from the file, the database and memory: coefficients %s, CR2 %s, Satterthwaite df %s\n",
              same(coef), same(function(fit) vcov(fit, type = "CR2")),
              same(function(fit) robust_coef_test(fit)$df)))
  DBI::dbDisconnect(db)
}

# The other model of the package: least squares with the same logistic mean
# (glm(family = gaussian(link = "logit"))'s), with the same methods.
ls_fit <- logit_ls(infected ~ trt + week, data = bacteria, cluster = ~ ID)
cat("\nLeast squares with a logistic mean, CR2 by child:\n")
print(summary(ls_fit)$coefficients[, 1:4], digits = 5)
