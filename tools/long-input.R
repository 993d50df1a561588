# Rscript tools/long-input.R  (needs about 21 GB of memory; run it on a
# build with -fsanitize=undefined to have every index formed checked too)
# One call on an X of more than 2^31 - 1 elements: positions beyond 32 bits
# must be formed correctly. X is all 1 except its very last element (row n,
# column p), so only that element makes J[p, p] differ from J[1, 1].
library(Quorvantis)
n <- 2^27; p <- 17L
cat("elements", n * p, "> 2^31 - 1:", n * p > 2^31 - 1, "\n")
X <- matrix(1, n, p)
X[n, p] <- 2
mu <- rep(0.5, n); y <- rep(1, n)
t0 <- proc.time()
r <- Quorvantis:::sandwich_hc0_logit_accumulate(X, mu, y)
cat("hc0 seconds", (proc.time() - t0)[[3]], "\n")
print(c(J11 = r$J[1, 1], Jpp = r$J[p, p], J1p = r$J[1, p], Vpp = r$V[p, p], V11 = r$V[1, 1]), digits = 17)
stopifnot(r$J[p, p] > r$J[1, 1], r$J[1, p] > r$J[1, 1], r$J[1, 1] == r$J[2, 2])
cl <- rep(0:1, length.out = n)
t0 <- proc.time()
s <- Quorvantis:::sandwich_cluster_logit_accumulate(X, cl, 2L, mu, y)
cat("cluster seconds", (proc.time() - t0)[[3]], "\n")
print(c(J11 = s$J[1, 1], Jpp = s$J[p, p], V11 = s$V[1, 1], Vpp = s$V[p, p]), digits = 17)
stopifnot(s$J[p, p] > s$J[1, 1], s$V[p, p] > s$V[1, 1], s$J[1, 1] == s$J[2, 2])
cat("long input indexed correctly\n")
