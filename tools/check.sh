#!/bin/sh
# R CMD check --as-cran on a tarball built from the checkout. The manual is
# not built (no LaTeX on these machines), and the two checks that need the
# network (CRAN incoming, the clock against a time server) are off. The
# installed shared object is stripped of its debug information, its symbols
# kept (R's own _R_SHLIB_STRIP_, with strip --strip-debug): with R's default
# -g the kernels, compiled once per instruction set with their operations
# inlined, carry about 5 MB of it for 0.35 MB of code, and the installed-size
# check is meant for the code.
# Installs checkbashisms (Debian's devscripts), pandoc (for README.md, NEWS.md
# and the vignette) and qpdf (the check of the vignette's size) when they are
# missing and we may.
set -e
cd "$(dirname "$0")/.."
wanted=""
command -v checkbashisms >/dev/null 2>&1 || wanted="$wanted devscripts"
command -v pandoc >/dev/null 2>&1 || wanted="$wanted pandoc"
command -v qpdf >/dev/null 2>&1 || wanted="$wanted qpdf"
if [ -n "$wanted" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  (apt-get install -y --no-install-recommends $wanted >/dev/null 2>&1 ||
   (apt-get update >/dev/null 2>&1 && apt-get install -y --no-install-recommends $wanted >/dev/null 2>&1)) || true
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git ls-files -co --exclude-standard | tar cf - -T - | (mkdir "$work/src" && cd "$work/src" && tar xf -)
# A suggested package that is not installed (duckdb, whose build from
# source takes 30-60 minutes) is left out of the checked copy's Suggests:
# with one missing, --as-cran looks its maintainer up in CRAN's web area,
# which this network does not reach. Its tests skip, and say so.
missing=$(cd "$work/src" && Rscript tools/drop-missing-suggests.R)
[ -n "$missing" ] && echo "checked without these suggested packages, which are not installed: $missing"
(cd "$work" && R CMD build --no-manual src >/dev/null)
cd "$work"
_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=FALSE \
  _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug" \
  R CMD check --as-cran --no-manual Quorvantis_*.tar.gz > check.log 2>&1 || true
sed -n '/^Status:/p' check.log
# Anything but OK (or the first-submission note alone) fails the check.
if grep -q "^Status: OK" check.log; then exit 0; fi
grep -E "^\* checking .*(ERROR|WARNING|NOTE)$" -A8 check.log
if grep -E "^Status: .*(ERROR|WARNING)" check.log >/dev/null; then exit 1; fi
notes=$(grep -cE "^\* checking .* NOTE$" check.log || true)
if [ "$notes" = 1 ] && grep -q "checking CRAN incoming feasibility ... NOTE" check.log &&
   ! sed -n '/checking CRAN incoming feasibility/,/^\*/p' check.log | grep -vE "Maintainer|New submission|^\*|^$" | grep -q .; then
  exit 0
fi
exit 1
