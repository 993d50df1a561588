# Least squares with a logistic mean, and robust inference, on MASS::bacteria:
# presence (y = "y") or absence (y = "n") of H. influenzae in 50 children
# with otitis media, tested at weeks 0, 2, 4, 6 and 11, under placebo, a
# drug, or the drug with extra encouragement to comply. The repeated tests
# of one child (ID) are correlated, so the child is the cluster.

library(Quorvantis)
if (!requireNamespace("MASS", quietly = TRUE)) stop("This example needs the MASS package.")

bacteria <- MASS::bacteria
bacteria$infected <- bacteria$y == "y"

# The mean is plogis(intercept + treatment + week), fitted by least squares,
# from no start values; its methods use CR2 standard errors by child.
fit <- logit_ls(infected ~ trt + week, data = bacteria, cluster = ~ ID)
print(summary(fit))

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

# The two matrices the native kernels compute. The covariance is
# J^-1 V J^-1 / n for HC0 and J^-1 V J^-1 / G (times G / (G - 1)) by child.
hc0 <- sandwich_parts(fit)
by_child <- sandwich_parts(fit, cluster = ~ ID)
cat(sprintf("\nHC0 kernel, n = %d rows\nJ (bread):\n", hc0$n))
print(hc0$J, digits = 6)
cat("V (meat):\n")
print(hc0$V, digits = 6)
cat(sprintf("\nCluster kernel, G = %d children\nV (meat):\n", by_child$G))
print(by_child$V, digits = 6)
