# marginaleffects' get_vcov() for logit_ls fits, and the registration of
# the class with marginaleffects.

#' @rdname logit_ls-ecosystem
#' @exportS3Method marginaleffects::get_vcov
get_vcov.quorvantis_memory_fit <- function(model, vcov = NULL, ...) {
  if (isFALSE(vcov)) return(NULL)
  choice <- designated_choice(model, vcov)
  if (is.null(choice)) designated_inference(model, vcov)$vcov else fit_vcov(model, choice)
}

# marginaleffects refuses classes it does not know unless they are named in
# this option.
register_with_marginaleffects <- function() {
  classes <- getOption("marginaleffects_model_classes")
  ours <- vapply(model_records, function(m) m$class, character(1))
  if (!all(ours %in% classes)) options(marginaleffects_model_classes = union(classes, ours))
}
