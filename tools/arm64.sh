#!/bin/bash
# Quorvantis on ARM64 (aarch64), emulated with qemu-user on an x86-64 Debian 12
# host: builds the checkout in the current directory with the arm64 R and g++
# of a Debian bookworm arm64 root file system and checks there that the
# kernels give the same bits on every path, and the same bits as x86-64.
#
#   cd <checkout> && bash tools/arm64.sh [--division=N]
#
# --division=N  numerators per divisor for sh tools/verify-division.sh inside
#               the arm64 root (default 250000, about 10^9 numerators per
#               path; 0 leaves the check out)
#
# What is checked, and why:
#  1. Digests. The stored corpus tools/corpus.rds (made once by the x86-64 R,
#     see tools/corpus.R: R's own random numbers differ in their last bits on
#     arm64, so each side cannot make its own) is computed by the compute
#     script of tools/flag-builds.R, in a fresh R process per build and per
#     path (QUORVANTIS_SIMD). The digest is the md5 of the XDR-serialised list
#     of results (serialisation version 2), as in tools/flag-builds.R.
#     The estimators of the R interface (every type, on the fits of
#     tools/corpus-estimators.rds) have a digest of their own, which must be
#     the same on every arm64 build and path. It is compared with x86-64's
#     for information only: the covariance is formed from J and V by R's
#     LAPACK and BLAS, which are built differently on each platform.
#     So do the logit_ls() fits of tools/corpus-fits.rds (coefficients,
#     fitted values, iterations, convergence and covariances, as the compute
#     script writes them): one digest on every arm64 build and path (and on
#     every x86-64 path), compared with x86-64's for information, since a fit
#     goes through R's BLAS (%*%, crossprod), LAPACK (chol), sum() and
#     plogis(). When they differ, compare-fits.R shows per fit how many
#     coefficients, fitted values and covariance elements differ and by how
#     much (relative, and the coefficients in standard errors), and whether
#     the iterations or the convergence differ. (They differ in the last bits:
#     Debian's arm64 reference BLAS has fused multiply-adds in dgemv, ddot,
#     dgemm, dsyrk, dtrsm and dtrsv, its x86-64 build none. Each operation of
#     the iterations redone on arm64 from x86-64's inputs gave other bits in
#     X %*% beta, crossprod() and chol() + backsolve(); plogis() the same
#     bits; sum() other bits once in 94 calls, long double being 128 bits
#     wide on arm64 and 80 on x86-64.)
#     - x86-64 reference: the same checkout installed with the host's R (its
#       own flags) into a private library, computed on every path the host
#       has; those digests must agree with each other.
#     - arm64: three builds, each computed on neon and on fallback:
#         default           R's own flags
#         O3-contract-fast  user Makevars CXXFLAGS = -O3 -ffp-contract=fast
#         O2-warnings       user Makevars CXXFLAGS = -g -O2 -Wmissing-declarations
#                           (warning flags once made configure drop its strict flags)
#       Every digest must equal the x86-64 one; a difference is classified
#       element by element (the sign or payload of a NaN, or a value).
#     - On arm64 the x86 paths (avx512, avx2) must be refused with the
#       package's load message: this shows that QUORVANTIS_SIMD reaches the
#       computing process, so the neon and fallback digests are what they say.
#  2. Strict flags: every unit's compile line in each arm64 install log ends
#     its -ffp-contract= flags with -ffp-contract=off and has -fno-fast-math
#     (after any -ffast-math or -Ofast), every unit of src/ has such a line,
#     and the line carries the build's own user flags (without them the build
#     would not test what it is meant to).
#  3. Fused multiply-add instructions (fmadd, fmsub, fnmadd, fnmsub, fmla,
#     fmls) per object, counted in the arm64 objdump of each build: only
#     target_neon.o may have them (its exact division uses one on purpose);
#     one anywhere else is a contraction the strict flags should have stopped,
#     or an explicit fused operation (std::fma, which aarch64 compilers inline
#     as one instruction) where none is meant to be. Each is listed with its
#     function and, in builds with -g, its source line.
#  4. The package's test suite (tests/testthat, NOT_CRAN=true) against the
#     default arm64 build; a failing or skipped test fails the run (so the
#     arm64 library has every package the tests use: see the set-up), but
#     for the test of a PostgreSQL server and duckdb, which the root lacks.
#  5. The exact-division check, sh tools/verify-division.sh N inside the arm64
#     root (the fallback and neon paths), in the background while the rest runs.
#
# Needs root (apt-get, binfmt_misc, chroot, mounts), network for the first
# set-up, and the host's (x86-64) R with Rcpp. Set-up is idempotent and cached
# in $QV_ARM64_HOME (default $TMPDIR/qv-arm64, TMPDIR defaulting to /tmp):
#   rootfs/      the arm64 root (r-base-core, g++, make, testthat, sandwich,
#                lmtest, MASS from Debian), made once with mmdebstrap; then
#                Debian's generics, broom, Matrix, Formula, rlang, glue,
#                knitr and htmltools added with apt-get
#   cache/rlib   the arm64 library: what the tests need and Debian has not
#                (or not recent enough), built once from CRAN with what it
#                needs: Rcpp, clubSandwich, marginaleffects, modelsummary,
#                backports, checkmate, data.table, insight, datawizard,
#                bayestestR, parameters, performance, tables, tinytable
#   runs/        one folder per run (sources, libraries, logs), kept
# Nothing is mounted outside a private mount namespace; the checkout is only
# read. The first set-up took about 38 minutes here on 2 CPUs (mmdebstrap 9,
# apt-get under emulation 1, the CRAN packages 27: data.table 7.5, insight 4,
# Rcpp 3.5). A run with --division=0 took 19-28 minutes once the cache
# existed (each arm64 install 2.5-5 minutes, the test suite 13-20, the
# digests about a minute per build); the exact-division check took 16 more
# in the background, 5 of them the divisor scan. Timings under emulation say
# nothing about the package's speed.
#
# The last line reads:
#   arm64: tests N passed M failed; kernel digests <build/path md5 ...> (x86 <md5>: same|DIFFERENT);
#   estimators <md5> on every arm64 build and path[; x86-64 <md5>: differs in the last bits (...)];
#   fits <md5> on every arm64 build and path[, the same as x86-64's | ; x86-64 <md5> differs: K/N coefficient
#   vectors, C/T coefficients differ (largest relative difference ...; fitted values ..., covariances ...);
#   iterations the same in every fit | DIFFER in M of the fits];
#   strict flags on every unit: yes|no; FMA outside target_neon.o: 0|N; exact division: ...
# Exit status 0 only when every one of these holds.
set -euo pipefail
set -m   # each background job in its own process group, so it can be stopped whole

division=250000
for a in "$@"; do
  case "$a" in
    --division=*) division=${a#--division=} ;;
    *) echo "arm64.sh: unknown argument $a" >&2; exit 2 ;;
  esac
done
case "$division" in ''|*[!0-9]*) echo "arm64.sh: --division needs a whole number" >&2; exit 2 ;; esac

t_start=$(date +%s)
say() { printf '[arm64 %5ss] %s\n' "$(( $(date +%s) - t_start ))" "$*"; }
die() { echo "arm64.sh: $*" >&2; exit 1; }
checkout=$(pwd -P)
[ -f "$checkout/DESCRIPTION" ] && grep -q '^Package: Quorvantis' "$checkout/DESCRIPTION" ||
  { echo "arm64.sh: run it from a Quorvantis checkout" >&2; exit 2; }
for f in corpus.rds corpus-estimators.rds corpus-fits.rds; do
  [ -f "$checkout/tools/$f" ] || { echo "arm64.sh: tools/$f is missing" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "arm64.sh: needs root" >&2; exit 2; }
command -v Rscript >/dev/null || { echo "arm64.sh: needs the host's (x86-64) R" >&2; exit 2; }
H=${QV_ARM64_HOME:-${TMPDIR:-/tmp}/qv-arm64}
ROOTFS=$H/rootfs
mkdir -p "$H/cache/rlib" "$H/cache/src" "$H/runs"

# Background jobs of this run (process-group leaders), stopped if the run ends early.
bg_pids=()
stop_background() {
  local p
  for p in "${bg_pids[@]}"; do kill -0 "$p" 2>/dev/null && kill -- "-$p" 2>/dev/null || true; done
}
trap stop_background EXIT

# ---------------------------------------------------------------------------
# Set-up (shared with ../shared/tools/arm64-emulation.sh: same cache, same lock)
exec 9>"$H/setup.lock"
flock 9
t_setup=$(date +%s)
if ! dpkg -s qemu-user-static binfmt-support mmdebstrap >/dev/null 2>&1; then
  say "installing qemu-user-static binfmt-support mmdebstrap"
  apt-get -o DPkg::Lock::Timeout=600 update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
    qemu-user-static binfmt-support mmdebstrap >/dev/null
fi
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
    die "binfmt_misc cannot be mounted here; arm64 programs cannot run"
fi
[ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] || update-binfmts --enable qemu-aarch64
grep -q '^enabled' /proc/sys/fs/binfmt_misc/qemu-aarch64 || die "the qemu-aarch64 binfmt handler is not enabled"

# The arm64 root file system, with Debian's arm64 R and compiler
ROOT_PKGS="r-base-core,g++,make,r-cran-testthat,r-cran-sandwich,r-cran-lmtest,r-cran-mass"
if [ "$(cat "$ROOTFS/.qv-ready" 2>/dev/null)" != "$ROOT_PKGS" ]; then
  say "making the arm64 root file system in $ROOTFS (mmdebstrap, 7-16 minutes)"
  rm -rf "$ROOTFS"
  mmdebstrap --arch=arm64 --variant=apt --include="$ROOT_PKGS" \
    --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/doc/*' \
    --dpkgopt='path-include=/usr/share/doc/*/copyright' --dpkgopt='path-exclude=/usr/share/locale/*' \
    bookworm "$ROOTFS" > "$H/mmdebstrap.log" 2>&1 ||
    { tail -30 "$H/mmdebstrap.log" >&2; die "mmdebstrap failed"; }
  printf '%s' "$ROOT_PKGS" > "$ROOTFS/.qv-ready"
fi
mkdir -p "$ROOTFS$H/cache" "$ROOTFS$H/runs"

# Runs a shell command line in the arm64 root, with /proc, /dev, $H/cache and
# $H/runs mounted at the same paths, in a private mount namespace that ends
# with the command. The environment is cleared but for a plain PATH, HOME,
# LANG, TMPDIR and R_LIBS (the arm64 library, $H/cache/rlib).
in_arm64() {
  unshare --mount --propagation private /bin/sh -c '
    set -e
    R=$1; H=$2
    mount -t proc proc "$R/proc"
    mount --bind /dev "$R/dev"
    mount --bind "$H/cache" "$R$H/cache"
    mount --bind "$H/runs" "$R$H/runs"
    exec chroot "$R" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TMPDIR=/tmp \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      R_LIBS="$H/cache/rlib" /bin/sh -c "$3"' sh "$ROOTFS" "$H" "$1"
}
[ "$(in_arm64 'uname -m')" = aarch64 ] || die "the arm64 root does not run"

# Debian's arm64 packages for the tests of the package with generics, broom,
# modelsummary and marginaleffects, added to the root with apt-get (the root
# itself stays as ../shared/tools/arm64-emulation.sh makes it, so the two
# scripts share it): those whose versions the packages built from CRAN below
# accept (marginaleffects and modelsummary need no minimum of these), and
# broom, which modelsummary calls for a model that the parameters package
# does not know, as logit_ls (its Debian version's dependencies are all
# Debian's too). Not backports: marginaleffects takes %||% from it on R
# before 4.4, which backports has from 1.5.0 (Debian's is 1.4.1), although
# it names no minimum; it comes from CRAN below.
# DBI, RSQLite, future and dbplyr (Debian's) run the tests of rows read
# from databases and worker processes; nanoparquet comes from CRAN below.
ROOT_EXTRA="r-cran-generics r-cran-formula r-cran-matrix r-cran-rlang r-cran-glue r-cran-knitr r-cran-htmltools r-cran-broom r-cran-dbi r-cran-rsqlite r-cran-future r-cran-dbplyr"
if [ "$(cat "$ROOTFS/.qv-extra" 2>/dev/null)" != "$ROOT_EXTRA" ]; then
  say "adding Debian's arm64 $ROOT_EXTRA to the root"
  [ -s "$ROOTFS/etc/resolv.conf" ] || cp -L /etc/resolv.conf "$ROOTFS/etc/resolv.conf"
  in_arm64 "apt-get -o DPkg::Lock::Timeout=600 update && DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends $ROOT_EXTRA" \
    > "$H/apt-extra.log" 2>&1 || { tail -30 "$H/apt-extra.log" >&2; die "apt-get in the arm64 root failed"; }
  printf '%s' "$ROOT_EXTRA" > "$ROOTFS/.qv-extra"
fi

# From CRAN, built once into the arm64 library: what the arm64 R does not
# have in a version that is recent enough, with its dependencies (Depends,
# Imports, LinkingTo) that it does not have either, each before the packages
# that need it. Now: Rcpp (Debian's is older than the package's minimum),
# clubSandwich (not in Debian; the estimator tests compare with it),
# modelsummary and marginaleffects (not in Debian) and the newer checkmate,
# data.table, insight, datawizard, bayestestR, parameters, performance,
# tables and tinytable they need, and backports (see above). Downloaded by
# the host's R (the arm64 root has no CA certificates), whose version is the
# arm64 R's (both Debian bookworm's), so CRAN offers both the same versions.
# cran-plan.R SRCDIR INSTALLED WANTED...: INSTALLED lists "package version"
# as the arm64 R finds them (first in its library paths); WANTED are
# "package" or "package>=version". Prints the tarballs to install, in order.
cat > "$H/cache/cran-plan.R" <<'EOF'
a <- commandArgs(TRUE)
srcdir <- a[[1L]]
have <- utils::read.table(a[[2L]], col.names = c("package", "version"), colClasses = "character")
have <- stats::setNames(have$version, have$package)
if (identical(unname(getOption("repos")["CRAN"]), "@CRAN@")) utils::chooseCRANmirror(graphics = FALSE, ind = 1)
# "name (>= 1.2)" entries of a DESCRIPTION field
needs <- function(field) {
  if (is.null(field) || is.na(field)) return(character())
  e <- trimws(strsplit(gsub("\\s+", " ", field), ",")[[1L]])
  e <- e[nzchar(e)]
  name <- sub("^([A-Za-z0-9.]+).*$", "\\1", e)
  min <- ifelse(grepl(">=", e), sub("^.*>= *([0-9.-]+).*$", "\\1", e), "0.0")
  stats::setNames(min, name)[name != "R"]
}
ok <- function(name, min) !is.na(have[name]) && package_version(have[[name]]) >= package_version(min)
order <- character(); visiting <- character()
want <- function(name, min) {
  if (ok(name, min) || name %in% visiting) return(invisible())
  visiting <<- c(visiting, name)
  unlink(Sys.glob(file.path(srcdir, paste0(name, "_*.tar.gz"))))
  got <- utils::download.packages(name, destdir = srcdir, type = "source", quiet = TRUE)
  if (!length(got) || !file.exists(got[1L, 2L])) stop("could not download ", name, " from CRAN")
  tarball <- got[1L, 2L]
  tmp <- tempfile(); utils::untar(tarball, file.path(name, "DESCRIPTION"), exdir = tmp)
  d <- read.dcf(file.path(tmp, name, "DESCRIPTION"))[1L, ]
  if (package_version(d[["Version"]]) < package_version(min))
    stop("CRAN has ", name, " ", d[["Version"]], ", older than the ", min, " needed")
  deps <- c(needs(d["Depends"]), needs(d["Imports"]), needs(d["LinkingTo"]))
  for (k in seq_along(deps)) want(names(deps)[[k]], deps[[k]])
  have[[name]] <<- d[["Version"]]
  order <<- c(order, tarball)
}
for (w in a[-(1:2)]) {
  parts <- strsplit(w, ">=", fixed = TRUE)[[1L]]
  want(parts[[1L]], if (length(parts) > 1L) parts[[2L]] else "0.0")
}
cat(order, sep = "\n")
EOF
cran_for_arm64() {  # package or package>=version ...
  local plan tarball name
  in_arm64 "Rscript -e 'ip <- installed.packages(); ip <- ip[!duplicated(ip[, \"Package\"]), , drop = FALSE]; write.table(ip[, c(\"Package\", \"Version\")], quote = FALSE, row.names = FALSE, col.names = FALSE)'" \
    > "$H/cache/arm64-installed.txt" 2>/dev/null || die "could not list the arm64 R's packages"
  plan=$(cd "$H/cache/src" && Rscript "$H/cache/cran-plan.R" "$H/cache/src" "$H/cache/arm64-installed.txt" "$@" 2> "$H/cache/cran-plan.log") ||
    { tail -20 "$H/cache/cran-plan.log" >&2; die "could not download from CRAN what the arm64 library lacks"; }
  for tarball in $plan; do
    name=$(basename "$tarball" | sed 's/_.*//')
    say "building $(basename "$tarball" .tar.gz) from CRAN for arm64"
    in_arm64 "MAKEFLAGS=-j2 R CMD INSTALL --library=$H/cache/rlib $tarball" > "$H/cache/$name-install.log" 2>&1 ||
      { tail -30 "$H/cache/$name-install.log" >&2; die "the arm64 $name install failed"; }
  done
}
rcpp_min=$(sed -n 's/.*Rcpp (>= *\([0-9.-]*\)).*/\1/p' "$checkout/DESCRIPTION" | head -1)
cran_for_arm64 "Rcpp>=${rcpp_min:-0.0}" clubSandwich generics modelsummary marginaleffects "backports>=1.5.0" nanoparquet
setup_secs=$(( $(date +%s) - t_setup ))
flock -u 9

# ---------------------------------------------------------------------------
# The run folder: a copy of the checkout as it is (uncommitted changes too),
# helper R scripts, one folder per build.
run=$H/runs/arm64-$(date +%Y%m%d-%H%M%S)-$$
mkdir -p "$run/src" "$run/bin"
if git -C "$checkout" rev-parse --git-dir >/dev/null 2>&1; then
  (cd "$checkout" && git ls-files -co --exclude-standard | tar cf - -T -) | tar xf - -C "$run/src"
  rev="$(git -C "$checkout" rev-parse --short HEAD)$(git -C "$checkout" diff --quiet HEAD 2>/dev/null || echo '+dirty')"
else
  (cd "$checkout" && tar cf - --exclude=.git .) | tar xf - -C "$run/src"
  rev=nogit
fi
(cd "$run/src" && rm -f src/*.o src/*.so src/Makevars)
corpus=$run/src/tools/corpus.rds
# the package's compiled units, each of which must show a strict compile line and an object
units=$(cd "$run/src/src" && ls *.cpp | tr '\n' ' ')
say "run $run (checkout $checkout, $rev); set-up took ${setup_secs}s"
say "corpus tools/corpus.rds md5 $(md5sum < "$corpus" | cut -c1-32); units: $units"

# qv-compute.R ROOT LIB CORPUS OUTDIR PATH...: for each path, a fresh Rscript
# with QUORVANTIS_SIMD=path runs the compute script of tools/flag-builds.R
# (taken from that file, so both sides compute exactly as flag-builds does)
# and writes OUTDIR/results-PATH.bin (the kernels), estimators-PATH.bin and
# fits-PATH.bin (the logit_ls() fits of tools/corpus-fits.rds). Prints per
# path one line
#   <arch> <path> all <md5 of the results file> hc0 <md5> cluster <md5> estimators <md5> fits <md5>
# or "<arch> <path> unavailable: <message>" when the package refuses the path
# at load, or "<arch> <path> FAILED" with the log.
cat > "$run/bin/qv-compute.R" <<'EOF'
a <- commandArgs(trailingOnly = TRUE)
root <- a[[1L]]; lib <- a[[2L]]; corpus_file <- a[[3L]]; outdir <- a[[4L]]; paths <- a[-(1:4)]
dir.create(outdir, showWarnings = FALSE, recursive = TRUE)
exprs <- as.list(parse(file.path(root, "tools", "flag-builds.R"), keep.source = FALSE))
hit <- Filter(function(e) is.call(e) && identical(e[[1L]], as.name("writeLines")) &&
                identical(e[[3L]], as.name("compute_script")), exprs)
if (length(hit) != 1L) stop("tools/flag-builds.R: its compute script was not found")
compute_script <- file.path(outdir, "compute.R")
writeLines(eval(hit[[1L]][[2L]], baseenv()), compute_script)
corpus <- readRDS(corpus_file)
estimator_file <- file.path(root, "tools", "corpus-estimators.rds")
fit_file <- file.path(root, "tools", "corpus-fits.rds")
routine <- vapply(corpus, `[[`, character(1), "routine")
md5_of <- function(x) {  # as digest_of() in tools/flag-builds.R
  f <- tempfile(); on.exit(unlink(f))
  writeBin(serialize(x, NULL, xdr = TRUE, version = 2), f)
  unname(tools::md5sum(f))
}
unavailable <- "this CPU lacks that instruction set|this build has no such path"
for (path in paths) {
  out <- file.path(outdir, paste0("results-", path, ".bin"))
  out_estimators <- file.path(outdir, paste0("estimators-", path, ".bin"))
  out_fits <- file.path(outdir, paste0("fits-", path, ".bin"))
  log <- file.path(outdir, paste0("compute-", path, ".log"))
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(compute_script), shQuote(lib), shQuote(corpus_file), shQuote(out),
                      shQuote(estimator_file), shQuote(out_estimators), shQuote(fit_file), shQuote(out_fits)),
                    stdout = log, stderr = log, env = paste0("QUORVANTIS_SIMD=", path))
  said <- readLines(log)
  if (!identical(status, 0L)) {
    why <- grep(unavailable, said, value = TRUE)
    if (length(why)) {
      cat(sprintf("%s %s unavailable: %s\n", R.version$arch, path, trimws(why[[1L]])))
    } else {
      cat(sprintf("%s %s FAILED (status %s):\n", R.version$arch, path, format(status)))
      cat(paste0("    ", said), sep = "\n")
    }
    next
  }
  res <- unserialize(readBin(out, "raw", file.size(out)))
  if (!file.exists(out_fits)) {
    cat(sprintf("%s %s FAILED: the compute script of tools/flag-builds.R wrote no fits\n", R.version$arch, path))
    next
  }
  cat(sprintf("%s %s all %s hc0 %s cluster %s estimators %s fits %s\n", R.version$arch, path,
              unname(tools::md5sum(out)), md5_of(res[routine == "hc0"]), md5_of(res[routine == "cluster"]),
              unname(tools::md5sum(out_estimators)), unname(tools::md5sum(out_fits))))
}
EOF

# compare.R CORPUS X86_RESULTS ARM64_RESULTS: a bitwise comparison, case by
# case and element by element (identical() would not see a NaN's sign or
# payload). Ends with "KIND: NaN sign/payload only" or "KIND: values".
cat > "$run/bin/compare.R" <<'EOF'
a <- commandArgs(TRUE)
rd <- function(f) unserialize(readBin(f, "raw", file.size(f)))
corpus <- readRDS(a[[1]]); X <- rd(a[[2]]); A <- rd(a[[3]])
ser <- function(x) serialize(x, NULL, xdr = TRUE, version = 2)
bits <- function(v) {
  r <- writeBin(as.double(v), raw(), endian = "big")
  if (!length(r)) character() else apply(matrix(r, 8), 2, function(b) paste(b, collapse = ""))
}
bad <- which(!mapply(function(x, y) identical(ser(x), ser(y)), X, A))
cat(sprintf("%d of %d cases differ", length(bad), length(corpus)))
if (!length(bad)) { cat("\n"); quit() }
kinds <- character(); first <- NULL
for (i in bad) {
  x <- X[[i]]; y <- A[[i]]
  if (!is.null(x$error) || !is.null(y$error)) { kinds <- c(kinds, "error or message"); next }
  before <- length(kinds)
  for (m in c("J", "V")) {
    if (length(x[[m]]) != length(y[[m]])) { kinds <- c(kinds, "shape"); next }
    bx <- bits(x[[m]]); by <- bits(y[[m]]); d <- which(bx != by)
    if (!length(d)) next
    nan <- is.nan(x[[m]][d]) & is.nan(y[[m]][d])
    kinds <- c(kinds, ifelse(nan, sprintf("NaN %s (x86) vs %s (arm64)", bx[d], by[d]),
                             ifelse(is.na(x[[m]][d]) & is.na(y[[m]][d]), "NA payload", "value")))
    if (is.null(first) && any(!nan)) {
      k <- d[!nan][1]; case <- corpus[[i]]
      first <- sprintf("first value difference: case %d (%s, style %s, n = %d, p = %d) %s[%d]: %.17g vs %.17g",
                       i, case$routine, case$style, nrow(case$args$X), ncol(case$args$X), m, k, x[[m]][k], y[[m]][k])
    }
  }
  if (length(kinds) == before) kinds <- c(kinds, "attributes or structure")
}
tab <- table(kinds)
cat(":", paste(sprintf("%d elements %s", as.integer(tab), names(tab)), collapse = "; "), "\n")
if (!is.null(first)) cat(first, "\n")
cat(if (all(startsWith(kinds, "NaN "))) "KIND: NaN sign/payload only\n" else "KIND: values\n")
EOF

# compare-fits.R FIT_CORPUS X86_FITS ARM64_FITS: the logit_ls() fits of the
# two platforms, bit by bit: per fit, how many coefficients, fitted values
# and covariance elements differ and by how much (relative to the larger of
# the two values), the largest coefficient difference in standard errors,
# and the iterations; the last line starts with "SUMMARY:" and is short.
cat > "$run/bin/compare-fits.R" <<'EOF'
a <- commandArgs(TRUE)
rd <- function(f) unserialize(readBin(f, "raw", file.size(f)))
cases <- readRDS(a[[1]]); X <- rd(a[[2]]); A <- rd(a[[3]])
if (length(X) != length(A)) { cat("SUMMARY: DIFFERENT numbers of fits\n"); quit() }
# which elements differ in their bits (NaN sign and payload included)
differ <- function(x, y) {
  if (length(x) != length(y)) return(rep(TRUE, max(length(x), length(y))))
  if (!length(x)) return(logical())
  colSums(matrix(writeBin(as.double(x), raw()), 8L) != matrix(writeBin(as.double(y), raw()), 8L)) > 0L
}
rel <- function(x, y) {
  if (length(x) != length(y)) return(Inf)
  both <- is.finite(x) & is.finite(y) & (x != 0 | y != 0)
  if (any(is.finite(x) != is.finite(y))) return(Inf)
  if (!any(both)) 0 else max(abs(x[both] - y[both]) / pmax(abs(x[both]), abs(y[both])))
}
fmt <- function(r) if (r == 0) "0" else sprintf("%.1e", r)
n_vec <- 0L; n_coef <- 0L; n_coef_all <- 0L; n_iter <- 0L; n_err <- 0L
worst <- c(coefficients = 0, fitted = 0, vcov = 0)
cat(sprintf("  %-34s %-22s %-20s %-22s %-10s %s\n", "fit", "coefficients differing",
            "fitted differing", "covariance elements", "iterations", "largest |a - b| / se"))
for (i in seq_along(X)) {
  x <- X[[i]]; y <- A[[i]]; name <- cases[[i]]$name
  if (!is.null(x$error) || !is.null(y$error)) {
    same <- identical(x, y)
    if (!same) n_err <- n_err + 1L
    cat(sprintf("  %-34s %s\n", name, if (same) paste("the same error:", x$message)
                else sprintf("ERROR on one side or different errors: x86-64 %s; arm64 %s",
                             if (is.null(x$error)) "fit" else x$message, if (is.null(y$error)) "fit" else y$message)))
    next
  }
  dc <- differ(x$coefficients, y$coefficients)
  df <- differ(x$fitted, y$fitted)
  vx <- unlist(x$vcov); vy <- unlist(y$vcov); dv <- differ(vx, vy)
  r <- c(coefficients = rel(x$coefficients, y$coefficients), fitted = rel(x$fitted, y$fitted), vcov = rel(vx, vy))
  worst <- pmax(worst, r)
  n_coef_all <- n_coef_all + length(dc); n_coef <- n_coef + sum(dc); n_vec <- n_vec + any(dc)
  iter_same <- identical(x$iter, y$iter) && identical(x$converged, y$converged)
  if (!iter_same) n_iter <- n_iter + 1L
  # coefficient differences in units of the standard error (the first covariance's)
  se <- sqrt(pmax(diag(as.matrix(x$vcov[[1L]])), 0))
  ok <- is.finite(x$coefficients) & is.finite(y$coefficients) & is.finite(se) & se > 0
  in_se <- if (length(se) == length(dc) && any(ok)) max(abs(x$coefficients - y$coefficients)[ok] / se[ok]) else NA
  cat(sprintf("  %-34s %-22s %-20s %-22s %-10s %s\n", name,
              sprintf("%d/%d (%s)", sum(dc), length(dc), fmt(r[["coefficients"]])),
              sprintf("%d/%d (%s)", sum(df), length(df), fmt(r[["fitted"]])),
              sprintf("%d/%d (%s)", sum(dv), length(dv), fmt(r[["vcov"]])),
              sprintf("%s%d/%d%s", if (iter_same) "" else "DIFFER ", x$iter, y$iter,
                      if (identical(x$converged, y$converged)) "" else " (convergence differs)"),
              if (is.na(in_se)) "-" else fmt(in_se)))
}
cat("  (a: the first fits, b: the second; differing/all, in parentheses the largest |a - b| / max(|a|, |b|);",
    "iterations a/b; se from a's first covariance)\n")
if (n_coef == 0L && n_err == 0L && n_iter == 0L && worst[["fitted"]] == 0 && worst[["vcov"]] == 0) {
  cat("SUMMARY: no coefficient, fitted value, covariance or iteration count differs (something else in the fits does)\n")
  quit()
}
cat(sprintf("SUMMARY: %d/%d coefficient vectors, %d/%d coefficients differ (largest relative difference %s; fitted values %s, covariances %s); iterations %s%s\n",
            n_vec, length(X) - n_err, n_coef, n_coef_all, fmt(worst[["coefficients"]]), fmt(worst[["fitted"]]),
            fmt(worst[["vcov"]]), if (n_iter) sprintf("DIFFER in %d of the fits", n_iter) else "the same in every fit",
            if (n_err) sprintf("; %d fits ERROR on one side only", n_err) else ""))
EOF

# check-lines.R LOG UNITS NEEDED: the compile lines of an install log (the idea
# of compile_lines() in tools/flag-builds.R). Every unit in UNITS (comma
# separated) must have one; each line's last -ffp-contract= must be off, it
# must have -fno-fast-math after any -ffast-math/-Ofast, and it must carry
# every flag in NEEDED (comma separated: the build's user flags). Prints one
# line per problem, then "ok N lines: <first line's flags>" or "BAD".
cat > "$run/bin/check-lines.R" <<'EOF'
a <- commandArgs(TRUE)
units <- strsplit(a[[2]], ",")[[1]]
needed <- if (length(a) >= 3 && nzchar(a[[3]])) strsplit(a[[3]], ",")[[1]] else character()
lines <- grep(" -c [A-Za-z0-9_]+\\.cpp( |$)", readLines(a[[1]]), value = TRUE)
unit <- sub("^.* -c ([A-Za-z0-9_]+\\.cpp).*$", "\\1", lines)
problems <- sprintf("%s: no compile line", setdiff(units, unit))
for (k in seq_along(lines)) {
  w <- strsplit(trimws(lines[[k]]), " +")[[1]]
  contract <- grep("^-ffp-contract=", w)
  if (!length(contract) || w[[max(contract)]] != "-ffp-contract=off")
    problems <- c(problems, sprintf("%s: its last -ffp-contract is %s, not -ffp-contract=off", unit[[k]],
                                    if (length(contract)) w[[max(contract)]] else "absent"))
  fast <- which(w %in% c("-ffast-math", "-Ofast")); nofast <- which(w == "-fno-fast-math")
  if (!length(nofast) || (length(fast) && max(fast) > max(nofast)))
    problems <- c(problems, sprintf("%s: no -fno-fast-math after every -ffast-math/-Ofast", unit[[k]]))
  for (f in setdiff(needed, w))
    problems <- c(problems, sprintf("%s: lacks the user flag %s (the Makevars did not reach it)", unit[[k]], f))
}
if (length(problems)) { cat(paste("   ", problems), sep = "\n"); cat("BAD\n"); quit() }
w <- strsplit(trimws(lines[[1]]), " +")[[1]]
cat(sprintf("ok %d lines: %s\n", length(lines),
            paste(w[!grepl("^-I|^-D|^-c$|\\.cpp$|\\.o$|^-o$|^-fpic$|^-ffile-prefix-map|^-W(format|date)|^-fstack", w)], collapse = " ")))
EOF

# run-tests.R ROOT LIB: the package's test suite against the installed build.
cat > "$run/bin/run-tests.R" <<'EOF'
a <- commandArgs(trailingOnly = TRUE)
root <- a[[1L]]; lib <- a[[2L]]
.libPaths(c(lib, .libPaths()))
Sys.setenv(NOT_CRAN = "true")
library(testthat)
library(Quorvantis)
dll <- normalizePath(getLoadedDLLs()[["Quorvantis"]][["path"]])
if (!startsWith(dll, normalizePath(lib))) stop("loaded ", dll, " instead of the build in ", lib)
results <- as.data.frame(test_dir(file.path(root, "tests", "testthat"), package = "Quorvantis",
                                  load_package = "installed", reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
bad <- results$failed > 0 | results$error
# the one test that needs a database server (PostgreSQL; duckdb where it is
# installed) skips here: the arm64 root has neither
server <- grepl("^PostgreSQL", results$test)
skipped <- results$skipped & !bad & !server
if (any(results$skipped & server)) cat("\nskipped for want of a database server:", sum(results$skipped & server), "\n")
cat("\nper file (tests, expectations, seconds):\n")
per_file <- aggregate(cbind(tests = 1, nb = results$nb, real = results$real) ~ file, data = results, FUN = sum)
cat(sprintf("  %-28s %3d tests %5d expectations %7.1f s\n", per_file$file, per_file$tests, per_file$nb, per_file$real), sep = "")
if (any(bad)) { cat("\nfailing tests:\n"); print(results[bad, c("file", "test", "nb", "failed", "error")]) }
if (any(skipped)) { cat("\nskipped tests:\n"); print(results[skipped, c("file", "test")]) }
cat(sprintf("\ntests: %d passed, %d failed, %d skipped (%d expectations)\n",
            sum(!bad & !skipped), sum(bad), sum(skipped), sum(results$nb)))
EOF

# ---------------------------------------------------------------------------
# 5. The exact-division check, in the background from the start (the longest part)
div_pid=""
if [ "$division" -gt 0 ]; then
  say "exact division: sh tools/verify-division.sh $division in the arm64 root, in the background"
  t_div=$(date +%s)
  ( if in_arm64 "cd $run/src && sh tools/verify-division.sh $division" > "$run/verify-division.log" 2>&1
    then echo 0; else echo $?; fi > "$run/verify-division.status" ) &
  div_pid=$!; bg_pids+=("$div_pid")
fi

# 1a. The x86-64 reference, on the host alongside the arm64 builds
empty_makevars=$run/Makevars.empty   # R's own flags, whatever ~/.R/Makevars says
: > "$empty_makevars"
( cp -r "$run/src" "$run/x86-src" && mkdir -p "$run/x86-lib" && cd "$run/x86-src" &&
  R_MAKEVARS_USER="$empty_makevars" R CMD INSTALL --library="$run/x86-lib" . > "$run/x86-install.log" 2>&1 &&
  Rscript "$run/bin/qv-compute.R" "$run/x86-src" "$run/x86-lib" "$corpus" "$run/x86-results" \
    avx512 avx2 neon fallback > "$run/x86-digests.txt" 2>&1 ) &
x86_pid=$!; bg_pids+=("$x86_pid")

# ---------------------------------------------------------------------------
# The arm64 builds: name, then the user flags (empty: R's own)
builds=(default O3-contract-fast O2-warnings)
declare -A build_flags=(
  [default]=""
  [O3-contract-fast]="-O3 -ffp-contract=fast"
  [O2-warnings]="-g -O2 -Wmissing-declarations"
)

# install_arm64 NAME: copies the sources to $run/build-NAME, writes its user
# Makevars and installs it with the arm64 R into $run/lib-NAME (the objects
# stay in build-NAME/src for objdump).
install_arm64() {
  local name=$1 flags=${build_flags[$1]} mk=$run/Makevars.$1 v
  : > "$mk"
  if [ -n "$flags" ]; then
    { echo "CXXFLAGS = $flags"; for v in 11 14 17 20; do echo "CXX${v}FLAGS = $flags"; done; } > "$mk"
  fi
  cp -r "$run/src" "$run/build-$name"
  mkdir -p "$run/lib-$name"
  in_arm64 "cd $run/build-$name && R_MAKEVARS_USER=$mk MAKEFLAGS=-j2 R CMD INSTALL --library=$run/lib-$name ." \
    > "$run/install-$name.log" 2>&1
}

t0=$(date +%s)
if install_arm64 default; then
  say "arm64 build default installed in $(( $(date +%s) - t0 ))s"
else
  say "arm64 build default FAILED to install:"; tail -30 "$run/install-default.log"
fi

# the two other builds, one after the other, in the background while the tests run
t_other=$(date +%s)
( for b in "${builds[@]:1}"; do
    if install_arm64 "$b"; then echo ok > "$run/install-$b.status"; else echo failed > "$run/install-$b.status"; fi
  done ) &
other_pid=$!; bg_pids+=("$other_pid")

# ---------------------------------------------------------------------------
# 4. The test suite, against the default build
n_pass=0; n_fail=ERROR; n_skip=0
if [ -d "$run/lib-default/Quorvantis" ]; then
  t0=$(date +%s)
  in_arm64 "cd $run/src && Rscript $run/bin/run-tests.R $run/src $run/lib-default" > "$run/tests.log" 2>&1 || true
  tests_secs=$(( $(date +%s) - t0 ))
  tests_line=$(grep -a '^tests: ' "$run/tests.log" | tail -1 || true)
  sed -n '/^per file/,$p' "$run/tests.log" | sed 's/^/    /'
  # the reporter's account of each failure
  grep -a -A12 -E '^(── )?(Failure|Error) \(' "$run/tests.log" | sed 's/^/    /' || true
  say "test suite ${tests_secs}s: ${tests_line:-no summary (see $run/tests.log)}"
  if [ -n "$tests_line" ]; then
    read -r n_pass n_fail n_skip <<< "$(echo "$tests_line" | sed 's/^tests: \([0-9]*\) passed, \([0-9]*\) failed, \([0-9]*\) skipped.*/\1 \2 \3/')"
  else
    tail -30 "$run/tests.log"
  fi
fi

wait "$other_pid" || true
say "arm64 builds O3-contract-fast and O2-warnings done in $(( $(date +%s) - t_other ))s (alongside the tests)"

# ---------------------------------------------------------------------------
# 1b. The x86-64 reference digest
x86_ok=0
wait "$x86_pid" || true
sed 's/^/    /' "$run/x86-digests.txt" 2>/dev/null || true
x86_all=$(awk '$3 == "all" {print $4}' "$run/x86-digests.txt" 2>/dev/null | sort -u || true)
x86_est=$(awk '$3 == "all" {print $10}' "$run/x86-digests.txt" 2>/dev/null | sort -u | paste -sd' ' || true)
x86_fits=$(awk '$3 == "all" {print $12}' "$run/x86-digests.txt" 2>/dev/null | sort -u | paste -sd' ' || true)
x86_paths=$(awk '$3 == "all" {print $2}' "$run/x86-digests.txt" 2>/dev/null | paste -sd' ' || true)
if [ -z "$x86_all" ]; then
  say "x86-64: NO REFERENCE (install log $run/x86-install.log):"; tail -20 "$run/x86-install.log"; x86_all=none
elif [ "$(echo "$x86_all" | wc -l)" != 1 ]; then
  say "x86-64: THE HOST'S PATHS DISAGREE ($x86_paths): no single reference"; x86_all=none
elif ! grep -q '^x86_64 fallback all' "$run/x86-digests.txt"; then
  say "x86-64: the fallback path gave no digest"; x86_all=none
else
  x86_ok=1
  say "x86-64 reference $x86_all (paths $x86_paths agree)"
fi
x86_ref_path=$(echo "$x86_paths" | awk '{print $1}')

# ---------------------------------------------------------------------------
# Per arm64 build: 2. compile lines, 3. FMA per object, 1c. digests per path
lines_ok=yes; objects_ok=1; fma_outside=0; digests_ok=1; digest_parts=(); nan_only=1; arm_est=(); arm_fits=()
fma_re='^(fmadd|fmsub|fnmadd|fnmsub|fmla|fmls)$'
for b in "${builds[@]}"; do
  echo
  if [ ! -d "$run/lib-$b/Quorvantis" ]; then
    say "build $b: NOT INSTALLED (log $run/install-$b.log)"; tail -20 "$run/install-$b.log" | sed 's/^/    /'
    lines_ok=no; digests_ok=0; digest_parts+=("$b FAILED"); continue
  fi
  user_flags=${build_flags[$b]:-none}
  say "build $b (user CXXFLAGS: $user_flags)"
  grep '^configure:' "$run/install-$b.log" | sed 's/^/    /' || true

  # 2. every unit's compile line: strict flags last, the user's flags present
  needed=$(echo "${build_flags[$b]}" | tr ' ' ',')
  lines_report=$(Rscript "$run/bin/check-lines.R" "$run/install-$b.log" "$(echo $units | tr ' ' ',')" "$needed" 2>&1 || true)
  echo "$lines_report" | sed 's/^/    compile lines: /'
  case "$lines_report" in ok*) ;; *) lines_ok=no ;; esac

  # 3. fused multiply-add instructions per object, with the arm64 objdump
  # (-l -C: the demangled function and, in builds with -g, the source line of each)
  in_arm64 "cd $run/build-$b/src && for o in $(echo $units | sed 's/\.cpp/.o/g'); do echo \"== \$o\"; if [ -f \$o ]; then objdump -dlC --no-show-raw-insn \$o; else echo MISSING; fi; done" \
    > "$run/objdump-$b.txt" 2>&1 || true
  # per object: "object FMAs instructions" (instructions -1: no object)
  fma_table=$(awk -F'\t' -v re="$fma_re" '
    /^== / { o = substr($0, 4); order[++k] = o; ins[o] = 0; fma[o] = 0; next }
    /^MISSING$/ { ins[o] = -1; next }
    $1 ~ /^ *[0-9a-f]+:$/ { ins[o]++; if ($2 ~ re) fma[o]++ }
    END { for (i = 1; i <= k; i++) print order[i], fma[order[i]], ins[order[i]] }' "$run/objdump-$b.txt")
  echo "    FMA instructions per object (FMA/instructions):" \
    $(echo "$fma_table" | awk '{printf "%s %s/%s;", $1, $2, ($3 < 0 ? "MISSING" : $3)}')
  while read -r obj nfma nins; do
    if [ "$nins" -lt 0 ]; then say "build $b: $obj MISSING"; objects_ok=0; continue; fi
    if [ "$obj" = target_neon.o ]; then
      # the NEON passes must really be in this object (else the neon path would test nothing)
      [ "$nins" -gt 0 ] || { say "build $b: target_neon.o has no code"; objects_ok=0; }
    elif [ "$nfma" -gt 0 ]; then
      say "build $b: $obj has $nfma fused multiply-add instructions (function, source line, instruction):"
      awk -F'\t' -v o="$obj" -v re="$fma_re" '
        /^== / { cur = substr($0, 4); fn = ""; src = "" }
        cur != o { next }
        /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ /, "", fn); src = "" }
        /^[^ \t].*:[0-9]+( \(discriminator [0-9]+\))?$/ { src = $0; sub(/^.*\/src\/\.\.\//, "", src); sub(/^.*\/src\//, "src/", src) }
        $1 ~ /^ *[0-9a-f]+:$/ && $2 ~ re { print "      " fn "  " (src == "" ? "(no line info)" : src) "  " $2 " " $3 }' \
        "$run/objdump-$b.txt" | cut -c1-220
      fma_outside=$(( fma_outside + nfma ))
    fi
  done <<< "$fma_table"

  # 1c. digests on both arm64 paths, the x86 ones refused
  t0=$(date +%s)
  in_arm64 "Rscript $run/bin/qv-compute.R $run/src $run/lib-$b $corpus $run/results-$b avx512 avx2 neon fallback" \
    > "$run/digests-$b.txt" 2>&1 || true
  sed 's/^/    /' "$run/digests-$b.txt"
  for x in avx512 avx2; do
    grep -q "^aarch64 $x unavailable: " "$run/digests-$b.txt" ||
      { say "build $b: QUORVANTIS_SIMD=$x was not refused as it must be on arm64"; digests_ok=0; }
  done
  for p in neon fallback; do
    d=$(awk -v p="$p" '$2 == p && $3 == "all" {print $4}' "$run/digests-$b.txt")
    arm_est+=("$(awk -v p="$p" '$2 == p && $3 == "all" {print $10}' "$run/digests-$b.txt")")
    arm_fits+=("$b/$p $(awk -v p="$p" '$2 == p && $3 == "all" {print $12}' "$run/digests-$b.txt")")
    digest_parts+=("$b/$p ${d:-FAILED}")
    if [ -n "$d" ] && [ "$x86_ok" = 1 ] && [ "$d" = "$x86_all" ]; then continue; fi
    digests_ok=0
    if [ -n "$d" ] && [ "$x86_ok" = 1 ]; then
      Rscript "$run/bin/compare.R" "$corpus" "$run/x86-results/results-$x86_ref_path.bin" \
        "$run/results-$b/results-$p.bin" > "$run/compare-$b-$p.txt" 2>&1 || true
      say "build $b/$p against x86-64: $(grep -v '^KIND:' "$run/compare-$b-$p.txt" | tr '\n' ' ')"
      grep -q '^KIND: NaN' "$run/compare-$b-$p.txt" || nan_only=0
    else
      nan_only=0
    fi
  done
  say "build $b: digests computed in $(( $(date +%s) - t0 ))s"
done

# ---------------------------------------------------------------------------
# 5. The exact-division check's outcome (waited for: it may take an hour)
division_part="skipped (--division=0)"; division_ok=1
if [ -n "$div_pid" ]; then
  echo
  kill -0 "$div_pid" 2>/dev/null && say "waiting for the exact-division check (started $(( $(date +%s) - t_div ))s ago)"
  wait "$div_pid" || true
  div_secs=$(( $(date +%s) - t_div ))
  div_status=$(cat "$run/verify-division.status" 2>/dev/null || echo none)
  sed 's/^/    /' "$run/verify-division.log"
  # the divisor scan and both paths must have reported: no unusable divisor,
  # some quotients in the exact range (else nothing was compared), 0 mismatches
  div_paths_ok=1
  for p in fallback neon; do
    grep -qE "^path $p \([0-9]+ lanes\): .* [1-9][0-9]* quotients in the exact range, 0 mismatches\$" \
      "$run/verify-division.log" || div_paths_ok=0
  done
  if [ "$div_status" = 0 ] && [ "$div_paths_ok" = 1 ] &&
     grep -q '^divisors 1\.\.2^31-1: 0 unusable' "$run/verify-division.log"; then
    division_part="neon and fallback 0 mismatches ($division per divisor, ${div_secs}s)"
  else
    division_ok=0; division_part="FAILED (status $div_status, ${div_secs}s; log $run/verify-division.log)"
  fi
  say "exact division: $division_part"
fi

# ---------------------------------------------------------------------------
echo
say "run took $(( $(date +%s) - t_start - setup_secs ))s after ${setup_secs}s of set-up; logs in $run"
if [ "$digests_ok" = 1 ]; then same=same; elif [ "$nan_only" = 1 ]; then same="DIFFERENT, only in NaN bits"; else same=DIFFERENT; fi
[ "$x86_ok" = 1 ] || same="DIFFERENT (no x86-64 reference)"
digests_joined=$(printf '%s, ' "${digest_parts[@]}"); digests_joined=${digests_joined%, }
skip_part=""; [ "$n_skip" = 0 ] || skip_part=" $n_skip skipped"
objects_part=""; [ "$objects_ok" = 1 ] || objects_part=" (SOME OBJECTS MISSING OR EMPTY)"
# The estimators: one digest on every arm64 build and path; against x86-64's
# for information, with the largest relative difference when they differ.
est_set=$(printf '%s\n' "${arm_est[@]}" | sort -u | paste -sd' ')
est_ok=1
if [ -z "$est_set" ] || [ "$(printf '%s\n' "${arm_est[@]}" | sort -u | wc -l)" != 1 ] ||
   printf '%s\n' "${arm_est[@]}" | grep -qx ''; then
  est_ok=0; est_part="DIFFERENT between arm64 builds or paths ($est_set)"
elif [ "$est_set" = "$x86_est" ]; then
  est_part="$est_set on every arm64 build and path, the same as x86-64's"
else
  rel=$(Rscript -e 'a <- commandArgs(TRUE); rd <- function(f) unserialize(readBin(f, "raw", file.size(f)))
    num <- function(r) unlist(lapply(r, lapply, function(v) if (is.numeric(v)) v))
    x <- num(rd(a[[1]])); y <- num(rd(a[[2]])); ok <- is.finite(x) & is.finite(y) & x != 0
    cat(if (length(x) == length(y)) sprintf("%.1e", max(abs(x[ok] - y[ok]) / abs(x[ok]))) else "?")' \
    "$run/x86-results/estimators-$x86_ref_path.bin" "$run/results-default/estimators-neon.bin" 2>/dev/null || echo "?")
  est_part="$est_set on every arm64 build and path; x86-64 $x86_est: differs (largest relative difference $rel: last-bit differences of R's LAPACK and BLAS, magnified in ill-conditioned cases)"
fi
# The fits: one digest on every arm64 build and path (each build/path that
# differs from default/neon is compared with it); against x86-64's for
# information, with the comparison of compare-fits.R shown in full.
fits_ok=1
fits_set=$(printf '%s\n' "${arm_fits[@]}" | awk '{print $2}' | sort -u | paste -sd' ')
fits_ref=$(printf '%s\n' "${arm_fits[@]}" | awk '$1 == "default/neon" {print $2}')
if [ -z "$fits_set" ] || [ "$(printf '%s\n' "${arm_fits[@]}" | awk '{print $2}' | sort -u | wc -l)" != 1 ] ||
   printf '%s\n' "${arm_fits[@]}" | awk 'NF < 2 {bad = 1} END {exit !bad}'; then
  fits_ok=0; fits_part="DIFFERENT between arm64 builds or paths ($(printf '%s, ' "${arm_fits[@]}" | sed 's/, $//'))"
  if [ -n "$fits_ref" ]; then
    for bp in $(printf '%s\n' "${arm_fits[@]}" | awk -v r="$fits_ref" 'NF == 2 && $2 != r {print $1}'); do
      Rscript "$run/bin/compare-fits.R" "$run/src/tools/corpus-fits.rds" "$run/results-default/fits-neon.bin" \
        "$run/results-${bp%/*}/fits-${bp#*/}.bin" > "$run/compare-fits-${bp%/*}-${bp#*/}.txt" 2>&1 || true
      echo; say "fits of $bp against default/neon:"; sed 's/^SUMMARY: /  /' "$run/compare-fits-${bp%/*}-${bp#*/}.txt"
    done
  fi
elif [ "$(echo "$x86_fits" | wc -w)" != 1 ]; then
  fits_ok=0; fits_part="$fits_set on every arm64 build and path; x86-64: ${x86_fits:-NONE} (THE HOST'S PATHS DISAGREE OR GAVE NONE)"
elif [ "$fits_set" = "$x86_fits" ]; then
  fits_part="$fits_set on every arm64 build and path, the same as x86-64's"
else
  Rscript "$run/bin/compare-fits.R" "$run/src/tools/corpus-fits.rds" "$run/x86-results/fits-$x86_ref_path.bin" \
    "$run/results-default/fits-neon.bin" > "$run/compare-fits.txt" 2>&1 || true
  echo; say "logit_ls() fits, x86-64 ($x86_ref_path) against arm64 (every build and path):"
  grep -v '^SUMMARY: ' "$run/compare-fits.txt" || true
  fits_part="$fits_set on every arm64 build and path; x86-64 $x86_fits differs: $(grep '^SUMMARY: ' "$run/compare-fits.txt" | sed 's/^SUMMARY: //' || echo "? (see $run/compare-fits.txt)")"
fi
echo "arm64: tests $n_pass passed $n_fail failed$skip_part; kernel digests $digests_joined (x86 $x86_all: $same); estimators $est_part; fits $fits_part; strict flags on every unit: $lines_ok; FMA outside target_neon.o: $fma_outside$objects_part; exact division: $division_part"
ok=1
[ "$n_fail" = 0 ] && [ "$n_skip" = 0 ] && [ "$n_pass" -gt 0 ] || ok=0
[ "$digests_ok" = 1 ] && [ "$x86_ok" = 1 ] && [ "$est_ok" = 1 ] && [ "$fits_ok" = 1 ] || ok=0
[ "$lines_ok" = yes ] || ok=0
[ "$fma_outside" = 0 ] && [ "$objects_ok" = 1 ] || ok=0
[ "$division_ok" = 1 ] || ok=0
[ "$ok" = 1 ]
