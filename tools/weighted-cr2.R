# The package's CR2 against clubSandwich's on real data sets whose prior
# weights vary within clusters: the measurements behind the section
# "Weights that vary within clusters" of ?vcov_cl.
#
#   Rscript tools/weighted-cr2.R
#
# Each model is glm(family = gaussian(link = "logit"), weights = w), refitted
# from its own coefficients until they stop changing (clubSandwich takes its
# bread from glm's stored working weights, which lag one iteration), on the
# same data with the weights as they are, times 100 and divided by 100. For
# each: the largest relative difference of clubSandwich's CR2 (and CR0)
# standard errors from the package's, how much each package's CR2 moves
# when the weights are rescaled, and the smallest ratio of CR2 to CR0
# standard errors of each. Needs Quorvantis (installed), clubSandwich and
# MASS.

suppressPackageStartupMessages({
  library(Quorvantis)
  library(clubSandwich)
})

converged <- function(formula, data, w) {
  environment(formula) <- environment()
  data$.w <- w
  start <- suppressWarnings(coef(glm(formula, family = quasibinomial, data = data, weights = .w)))
  control <- glm.control(epsilon = 1e-14, maxit = 200)
  for (i in 1:100) {
    fit <- glm(formula, family = gaussian(link = "logit"), data = data, weights = .w,
               start = ifelse(is.na(start), 0, start), control = control)
    if (max(abs(coef(fit) - start), na.rm = TRUE) <= 1e-14 * max(abs(coef(fit)), na.rm = TRUE)) break
    start <- coef(fit)
  }
  fit
}

se <- function(fit, cl, type, peer) {
  V <- if (peer) clubSandwich::vcovCR(fit, cluster = cl, type = type) else vcov_cl(fit, cluster = cl, type = type)
  sqrt(diag(as.matrix(V)))
}

cases <- local({
  out <- list()
  mr <- clubSandwich::MortalityRates
  for (cause in c("Motor Vehicle", "Suicide")) {
    d <- mr[mr$cause == cause, ]
    d$share <- d$count / d$pop
    out[[paste0("clubSandwich::MortalityRates, ", cause)]] <-
      list(d = d, f = share ~ legal + beertaxa + factor(year), w = d$pop, cl = d$state)
  }
  d <- clubSandwich::dropoutPrevention
  d <- d[d$attrition >= 0 & d$attrition <= 1, ]
  out[["clubSandwich::dropoutPrevention"]] <-
    list(d = d, f = attrition ~ study_design + program_site + average_age + duration, w = 1 / d$varLOR,
         cl = d$studyID)
  a <- as.data.frame(clubSandwich::AchievementAwardsRCT)
  d <- aggregate(cbind(passed = Bagrut_status, n = 1) ~ school_id + school_type + treated + year + sex,
                 data = a, FUN = sum)
  d$share <- d$passed / d$n
  out[["clubSandwich::AchievementAwardsRCT, cells"]] <-
    list(d = d, f = share ~ treated + sex + year + school_type, w = d$n, cl = d$school_id)
  d <- MASS::OME
  d$share <- d$Correct / d$Trials
  out[["MASS::OME"]] <- list(d = d, f = share ~ Age + OME + Loud + Noise, w = d$Trials, cl = d$ID)
  d <- MASS::Insurance
  d$share <- d$Claims / d$Holders
  d$group <- as.integer(d$Group)
  d$age <- as.integer(d$Age)
  out[["MASS::Insurance"]] <- list(d = d, f = share ~ District + group + age, w = d$Holders,
                                   cl = interaction(d$District, d$Group, drop = TRUE))
  d <- datasets::esoph
  d$share <- d$ncases / (d$ncases + d$ncontrols)
  d$age <- as.integer(d$agegp)
  d$alc <- as.integer(d$alcgp)
  d$tob <- as.integer(d$tobgp)
  out[["esoph, by agegp x alcgp"]] <- list(d = d, f = share ~ age + I(age^2) + alc + tob,
                                           w = d$ncases + d$ncontrols, cl = interaction(d$agegp, d$alcgp, drop = TRUE))
  out[["esoph, by agegp"]] <- list(d = d, f = share ~ age + I(age^2) + alc + tob, w = d$ncases + d$ncontrols,
                                   cl = d$agegp)
  out
})

moved <- function(a, b) sprintf("%.1e", max(abs(a / b - 1)))
rows <- lapply(names(cases), function(name) {
  k <- cases[[name]]
  fits <- lapply(c(1, 100, 0.01), function(s) converged(k$f, k$d, k$w * s))
  pkg <- lapply(fits, se, cl = k$cl, type = "CR2", peer = FALSE)
  club <- lapply(fits, se, cl = k$cl, type = "CR2", peer = TRUE)
  pkg0 <- se(fits[[1]], k$cl, "CR0", FALSE)
  club0 <- se(fits[[1]], k$cl, "CR0", TRUE)
  data.frame(data = name, G = length(unique(k$cl)),
             `CR2 difference` = sprintf("%.2g%%", 100 * max(abs(club[[1]] / pkg[[1]] - 1))),
             `CR0 difference` = sprintf("%.1e", max(abs(club0 / pkg0 - 1))),
             `package CR2, w x 100 / 100` = paste(moved(pkg[[2]], pkg[[1]]), moved(pkg[[3]], pkg[[1]]), sep = " / "),
             `clubSandwich CR2, w x 100 / 100` = paste(moved(club[[2]], club[[1]]), moved(club[[3]], club[[1]]),
                                                      sep = " / "),
             `smallest CR2 / CR0, package` = sprintf("%.3f", min(pkg[[1]] / pkg0)),
             `smallest CR2 / CR0, clubSandwich` = sprintf("%.3f", min(club[[1]] / club0)),
             check.names = FALSE)
})
tab <- do.call(rbind, rows)
cat(sprintf("clubSandwich %s, Quorvantis %s, %s\n\n", packageVersion("clubSandwich"), packageVersion("Quorvantis"),
            R.version.string))
cat(paste0("| ", paste(names(tab), collapse = " | "), " |\n"))
cat(paste0("|", paste(rep("---", ncol(tab)), collapse = "|"), "|\n"))
for (i in seq_len(nrow(tab))) cat(paste0("| ", paste(unlist(tab[i, ]), collapse = " | "), " |\n"))
