# Run in a copy of the package for R CMD check: leaves the suggested
# packages that are not installed out of its DESCRIPTION and prints their
# names (see tools/check.sh).
d <- read.dcf("DESCRIPTION")
entries <- trimws(strsplit(d[, "Suggests"], ",")[[1]])
pkgs <- sub("[ (].*", "", entries)
missing <- pkgs[!vapply(pkgs, function(p) nzchar(system.file(package = p)), NA)]
if (length(missing)) {
  d[, "Suggests"] <- paste(entries[!pkgs %in% missing], collapse = ", ")
  write.dcf(d, "DESCRIPTION", keep.white = colnames(d))
  cat(missing)
}
