# The model's data: the formula interface as glm's (offsets, subset,
# na.action, contrasts, row names), and the checks of what is fitted.

test_that("the formula interface works as glm's: offsets, subset, na.action, contrasts", {
  skip_if_not_installed("MASS")
  d <- real_data("bacteria")$data
  d$o <- ifelse(d$week > 4, 0.3, -0.2)
  d$week_na <- replace(d$week, c(3, 50, 77), NA)
  by_term <- logit_ls(infected ~ trt + week + offset(o), data = d)
  by_argument <- logit_ls(infected ~ trt + week, data = d, offset = o)
  expect_identical(coef(by_term), coef(by_argument))
  ref <- glm(infected ~ trt + week + offset(o), family = gaussian(link = "logit"), data = d,
             start = coef(by_term), control = glm.control(epsilon = 1e-14))
  expect_equal(coef(by_term), coef(ref), tolerance = 1e-8)
  expect_equal(predict(by_term, newdata = d[1:5, ]), predict(ref, newdata = d[1:5, ]),
               tolerance = 1e-10)
  expect_equal(predict(by_argument, newdata = d[1:5, ]), predict(ref, newdata = d[1:5, ]),
               tolerance = 1e-10)

  sub <- logit_ls(infected ~ trt + week, data = d, subset = week < 11)
  expect_identical(coef(sub), coef(logit_ls(infected ~ trt + week, data = d[d$week < 11, ])))

  omitted <- logit_ls(infected ~ trt + week_na, data = d)
  excluded <- logit_ls(infected ~ trt + week_na, data = d, na.action = na.exclude)
  expect_identical(coef(omitted), coef(excluded))
  expect_identical(nobs(omitted), nrow(d) - 3L)
  expect_length(fitted(omitted), nrow(d) - 3L)
  expect_length(fitted(excluded), nrow(d))
  expect_true(all(is.na(residuals(excluded)[c(3, 50, 77)])))
  expect_error(logit_ls(infected ~ trt + week_na, data = d, na.action = na.fail), "missing values")

  # per-row vectors are named by the data's row names, as glm names them, but
  # not by the automatic 1..n of all rows
  expect_null(names(fitted(by_term)))
  expect_identical(names(fitted(omitted)), names(fitted(glm(infected ~ trt + week_na, data = d))))
  named <- d
  rownames(named) <- paste0("child", d$ID, "-week", d$week)
  fit_named <- logit_ls(infected ~ trt + week, data = named)
  expect_identical(names(fitted(fit_named)), rownames(named))
  expect_identical(names(residuals(fit_named)), rownames(named))
  expect_identical(model.matrix(fit_named), model.matrix(infected ~ trt + week, named))

  treatment_sum <- logit_ls(infected ~ trt + week, data = d, contrasts = list(trt = "contr.sum"))
  expect_identical(colnames(model.matrix(treatment_sum))[2:3], c("trt1", "trt2"))
  expect_equal(fitted(treatment_sum), fitted(logit_ls(infected ~ trt + week, data = d)),
               tolerance = 1e-10)
})

test_that("bad data and settings get clear errors", {
  d <- data.frame(x = c(0.1, -0.4, 1.2, 0.7, -1), y = c(0, 1, 1, 0, 1), f = letters[1:5],
                  w = c(1, 2, 1, 1, 1))
  cases <- list(
    list(call = quote(logit_ls(factor(y) ~ x, data = d)), class = "quorvantis_bad_input",
         message = "outcome must be numeric.*it is a factor"),
    list(call = quote(logit_ls(f ~ x, data = d)), class = "quorvantis_bad_input",
         message = "it is of type character"),
    list(call = quote(logit_ls(cbind(y, 1 - y) ~ x, data = d)), class = "quorvantis_bad_input",
         message = "it is a matrix"),
    list(call = quote(logit_ls(I(2 * y) ~ x, data = d)), class = "quorvantis_bad_input",
         message = "must lie in \\[0, 1\\].*3 value\\(s\\).*row 2 of the model: 2"),
    list(call = quote(logit_ls(y ~ x, data = d, weights = c(1, -1, 1, 1, 1))), class = "quorvantis_bad_input",
         message = "finite and non-negative; 1 are not \\(the first is row 2"),
    list(call = quote(logit_ls(y ~ x, data = d, weights = c(1, 1, Inf, 1, 1))), class = "quorvantis_bad_input",
         message = "finite and non-negative"),
    list(call = quote(logit_ls(y ~ x, data = d, weights = rep(0, 5))), class = "quorvantis_too_few_rows",
         message = "No row has a non-zero weight"),
    list(call = quote(logit_ls(y ~ x, data = d, start = c(0, 0, 0))), class = "quorvantis_bad_input",
         message = "one finite number per column of the design matrix \\(2: '\\(Intercept\\)' and 'x'\\)"),
    list(call = quote(logit_ls(y ~ x, data = d, type = "CR2")), class = "quorvantis_bad_input",
         message = "type CR2 needs clusters"),
    list(call = quote(logit_ls(y ~ x, data = d, cluster = ~ f, type = "HC4")), class = "quorvantis_bad_input",
         message = "HC4 has no cluster-robust form"),
    list(call = quote(logit_ls(y ~ x, data = d, cluster = c(1, 2))), class = "quorvantis_cluster_length",
         message = "has length 2 but the model has 5 rows"),
    list(call = quote(logit_ls(y ~ x, data = d, cluster = c(1, NA, 2, 2, 1))), class = "quorvantis_cluster_na",
         message = "is NA for 1 contributing row")
  )
  for (case in cases) {
    expect_error(eval(case$call), case$message, class = case$class, label = deparse(case$call))
  }
  # an outcome of NA is dropped by na.action, not refused
  d$y[2] <- NA
  expect_identical(nobs(logit_ls(y ~ x, data = d)), 4L)
})
