# The clusters: lined up with the model's rows (na.action, subset, a
# vector of the data's rows), coded by first appearance, of any atomic type.

panel <- real_data("panel")$data
x_z_start <- panel_start()

test_that("clusters follow the rows the model kept (na.action, subset)", {
  panel_na <- panel
  panel_na$x[c(4, 40, 41, 150)] <- NA
  fit_cc <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel_na[!is.na(panel_na$x), ],
                start = x_z_start, control = panel_control)
  for (na_action in c("na.omit", "na.exclude")) {
    fit <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel_na,
               na.action = na_action, start = x_z_start, control = panel_control)
    ref <- vcov_cl(fit, cluster = panel_na$firm[-fit$na.action], type = "CR1S")
    expect_identical(vcov_cl(fit, cluster = panel_na$firm, type = "CR1S"), ref)
    expect_identical(vcov_cl(fit, cluster = ~ firm, type = "CR1S"), ref)
    expect_equal(ref, vcov_cl(fit_cc, cluster = ~ firm, type = "CR1S"), tolerance = 1e-10)
  }
  fit_sub <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel, subset = year > 1,
                 start = x_z_start, control = panel_control)
  expect_identical(vcov_cl(fit_sub, cluster = ~ firm + year),
                   vcov_cl(fit_sub, cluster = panel[panel$year > 1, c("firm", "year")]))
  # a vector of the data's rows follows the subset (and the na.action) too
  expect_identical(vcov_cl(fit_sub, cluster = panel$firm), vcov_cl(fit_sub, cluster = ~ firm))
  expect_identical(vcov_cl(fit_sub, cluster = panel[c("firm", "year")]),
                   vcov_cl(fit_sub, cluster = ~ firm + year))
  fit_both <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel_na, subset = year > 1,
                  start = x_z_start, control = panel_control)
  expect_identical(vcov_cl(fit_both, cluster = panel_na$firm), vcov_cl(fit_both, cluster = ~ firm))
  # and anything else is refused with its length
  expect_error(vcov_cl(fit_sub, cluster = panel$firm[-1]), class = "quorvantis_cluster_length",
               regexp = "has length 179 but the model has 150 rows")
})

test_that("a logit_ls fit's cluster vector follows subset and na.action, in update() too", {
  skip_if_not_installed("MASS")
  b <- real_data("bacteria")$data
  b$week_na <- replace(b$week, c(4, 30), NA)
  ids <- b$ID
  cases <- list(quote(logit_ls(yes ~ trt + week, data = b, subset = week < 11, cluster = ids)),
                quote(logit_ls(yes ~ trt + week_na, data = b, cluster = ids)),
                quote(logit_ls(yes ~ trt + week_na, data = b, subset = trt != "placebo", cluster = ids,
                               na.action = na.exclude)))
  for (call in cases) {
    by_vector <- eval(call)
    call$cluster <- quote(~ ID)
    by_formula <- eval(call)
    expect_identical(by_vector$cluster$cluster, by_formula$cluster$ID, label = deparse(call)[1])
    expect_identical(vcov(by_vector), vcov(by_formula), label = deparse(call)[1])
  }
  fit <- logit_ls(yes ~ trt + week, data = b, cluster = ids)
  sub <- update(fit, subset = week > 0)
  expect_identical(vcov(sub), vcov(logit_ls(yes ~ trt + week, data = b, subset = week > 0, cluster = ~ ID)))
})


test_that("clusters are numbered by first appearance, whatever their type", {
  set.seed(21)
  cases <- list(
    integers = sample(c(-5L, 3L, 1e6L), 50, TRUE),
    from_one = sample(1:6, 40, TRUE),                            # its own index
    with_zero = sample(c(0L, 2L, 5L), 30, TRUE),                 # not: a value below 1
    spread = sample(c(1L, .Machine$integer.max), 20, TRUE),     # too wide to index
    extremes = c(.Machine$integer.max, -.Machine$integer.max),  # a span beyond integers
    near_min = c(-.Machine$integer.max, 1L - .Machine$integer.max, -.Machine$integer.max),
    doubles = sample(c(2, -7, 2.5e9), 30, TRUE),
    fractions = sample(c(0.5, 1, 1.5), 30, TRUE),
    logicals = sample(c(TRUE, FALSE), 10, TRUE),
    all_true = rep(TRUE, 3),
    factor = factor(sample(letters[1:4], 40, TRUE), levels = c("z", "d", "a", "c", "b")),
    characters = sample(c("x", "y", "w"), 25, TRUE),
    late = c(rep(3L, 5000), 9L, sample(c(3L, 9L, 4L), 100, TRUE)),  # values first seen late
    many_late = c(sample.int(500, 20000, TRUE), 510:501),       # beyond the first prefix tried
    one = 7L, empty = integer(0), empty_factor = factor(character(0)), zero = c(-0, 0)
  )
  for (nm in names(cases)) {
    v <- cases[[nm]]
    got <- Quorvantis:::first_appearance_index(v)
    expect_identical(as.vector(got), match(v, unique(v)) - 1L, label = nm)
    expect_identical(attr(got, "count"), length(unique(v)), label = nm)
  }
})


test_that("dates, times and durations work as clusters, as a vector or through a formula", {
  fit <- panel_glm()
  panel_t <- panel
  panel_t$day <- as.Date("2023-12-25") + panel$firm
  panel_t$time <- as.POSIXct("2023-12-25 08:00", tz = "UTC") + 60 * panel$firm
  panel_t$span <- as.difftime(panel$firm, units = "hours")
  fit_t <- glm(y ~ x + z, family = gaussian(link = "logit"), data = panel_t, start = x_z_start,
               control = panel_control)
  X <- model.matrix(fit)
  for (v in c("day", "time", "span")) {
    expect_identical(vcov_cl(fit_t, cluster = panel_t[[v]]), vcov_cl(fit, cluster = panel$firm), label = v)
    expect_identical(vcov_cl(fit_t, cluster = reformulate(v), type = "CR2"),
                     vcov_cl(fit, cluster = ~ firm, type = "CR2"), label = v)
    expect_identical(vcov_cl(fit_t, cluster = panel_t[c(v, "year")]),
                     vcov_cl(fit, cluster = ~ firm + year), label = v)
    expect_identical(robust_table(fit_t, cluster = reformulate(v)), robust_table(fit, cluster = ~ firm))
    expect_identical(sandwich_parts(fit_t, cluster = panel_t[[v]]), sandwich_parts(fit, cluster = ~ firm))
    expect_identical(vcov_logit(X, fitted(fit), panel$y, cluster = panel_t[[v]]),
                     vcov_logit(X, fitted(fit), panel$y, cluster = panel$firm))
  }
})

