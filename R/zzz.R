.onLoad <- function(libname, pkgname) {
  register_with_marginaleffects()
}
