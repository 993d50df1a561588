# Robust standard errors for a logistic-mean least-squares model on
# MASS::bacteria: presence (y = "y") or absence (y = "n") of H. influenzae in
# 50 children with otitis media, tested at weeks 0, 2, 4, 6 and 11, under
# placebo, a drug, or the drug with extra encouragement to comply. The
# repeated tests of one child (ID) are correlated, so the child is the
# cluster.

library(Quorvantis)
if (!requireNamespace("MASS", quietly = TRUE)) stop("This example needs the MASS package.")

bacteria <- MASS::bacteria
bacteria$infected <- as.numeric(bacteria$y == "y")

# The mean is plogis(intercept + treatment + week), fitted by least squares.
# Starting values come from the binomial fit: started from the 0/1 outcomes
# themselves, the logit link would be infinite.
start <- coef(glm(infected ~ trt + week, family = binomial, data = bacteria))
fit <- glm(infected ~ trt + week, family = gaussian(link = "logit"), data = bacteria,
           start = start, control = glm.control(epsilon = 1e-10, maxit = 100))

n_children <- length(unique(bacteria$ID))
cat(sprintf("Least squares, logistic mean: %d tests of %d children\n\n",
            nobs(fit), n_children))

cat("Estimates with model-based, HC0 and cluster-robust (by child) standard errors:\n")
tab <- robust_table(fit, cluster = ~ ID)
print(tab, digits = 4)

cat("\nRatio of cluster-robust to model-based standard errors:\n")
print(round(setNames(tab$se_cluster / tab$se_model, rownames(tab)), 3))

# With 50 children, the bias-reduced CR2 adjustment (Bell and McCaffrey)
# instead of the G / (G - 1) factor:
cat("\nCluster-robust standard errors by child, CR1 (G / (G - 1)) and CR2:\n")
print(round(cbind(CR1 = tab$se_cluster,
                  CR2 = sqrt(diag(vcov_cl(fit, cluster = ~ ID, type = "CR2")))), 4))

# The two matrices the native kernels compute. The covariance is
# J^-1 V J^-1 / n for HC0 and J^-1 V J^-1 / G (times G / (G - 1)) by child.
hc0 <- sandwich_parts(fit)
by_child <- sandwich_parts(fit, cluster = ~ ID)

cat(sprintf("\nHC0 kernel, n = %d rows\nJ (bread):\n", hc0$n))
print(hc0$J, digits = 6)
cat("V (meat):\n")
print(hc0$V, digits = 6)

cat(sprintf("\nCluster kernel, G = %d children\nJ (bread):\n", by_child$G))
print(by_child$J, digits = 6)
cat("V (meat):\n")
print(by_child$V, digits = 6)
