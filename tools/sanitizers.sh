#!/usr/bin/env bash
# Builds Quorvantis with AddressSanitizer and UndefinedBehaviorSanitizer into a
# temporary library, then runs the whole test suite (whose path tests run the
# reference tests again under every instruction-set path, in child processes
# that inherit the sanitizer runtime) and tools/fuzz.R on every path this
# machine has (QUORVANTIS_SIMD) under them. Exits non-zero on a failing test,
# on an R crash and on any sanitizer report.
#
#   tools/sanitizers.sh [--compiler=clang|gcc] [--fuzz-count=N] [--keep]
#
# --compiler    clang (clang++-14, the default) or gcc (g++)
# --fuzz-count  cases per routine for tools/fuzz.R (default 20000)
# --keep        keep the temporary directory (source copy, library, logs)
#
# The package is built from a copy of the working tree, so src/ is left as it
# is. R itself is not instrumented: the sanitizer runtime is preloaded into
# it, and leak detection is off because R does not free everything at exit.
set -u

compiler=clang
fuzz_count=20000
keep=0
for arg in "$@"; do
  case "$arg" in
    --compiler=*) compiler=${arg#*=} ;;
    --fuzz-count=*) fuzz_count=${arg#*=} ;;
    --keep) keep=1 ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvantis-sanitizers.XXXXXX")
if [ "$keep" = 0 ]; then trap 'rm -rf "$work"' EXIT; fi
mkdir -p "$work/src" "$work/lib"

case "$compiler" in
  clang)
    cxx=clang++-14
    runtime=$($cxx -print-file-name=libclang_rt.asan-x86_64.so)
    if [ ! -f "$runtime" ] && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libclang-rt-14-dev >/dev/null 2>&1
      runtime=$($cxx -print-file-name=libclang_rt.asan-x86_64.so)
    fi
    ;;
  gcc)
    cxx=g++
    runtime=$($cxx -print-file-name=libasan.so)
    ;;
  *) echo "--compiler must be clang or gcc" >&2; exit 2 ;;
esac
if ! command -v "$cxx" >/dev/null || [ ! -f "$runtime" ]; then
  echo "sanitizers: $cxx or its ASan runtime ($runtime) is missing" >&2
  exit 2
fi

# Copy of the working tree, without git data and build products.
tar -C "$root" --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
  --exclude=./src/Makevars --exclude='./*.Rcheck' -cf - . | tar -C "$work/src" -xf -

san="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
flags="-g -O1 $san"
{
  echo "CXX = $cxx -std=gnu++14"
  for std in 11 14 17 20; do
    echo "CXX$std = $cxx"
    echo "CXX${std}FLAGS = $flags"
  done
  echo "CXXFLAGS = $flags"
  echo "LDFLAGS = $san"
} > "$work/Makevars"

echo "sanitizers: building with $cxx ($flags) in $work"
if ! R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS=-j2 \
    R CMD INSTALL --no-test-load --library="$work/lib" "$work/src" > "$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "sanitizers: build failed" >&2
  exit 1
fi
if ! grep -q -- "-fsanitize=address,undefined" "$work/build.log"; then
  cat "$work/build.log"
  echo "sanitizers: the sanitizer flags did not reach the compiler" >&2
  exit 1
fi
grep -E -- " -c [A-Za-z0-9_]+\.cpp" "$work/build.log" | sed 's/^/  /'

export LD_PRELOAD="$runtime"
export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:detect_odr_violation=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export R_LIBS="$work/lib"

status=0

echo "sanitizers: test suite"
cat > "$work/run-tests.R" <<'EOF'
args <- commandArgs(trailingOnly = TRUE)
root <- args[[1L]]
lib <- normalizePath(args[[2L]])
.libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages(library(Quorvantis))
dll <- getLoadedDLLs()[["Quorvantis"]][["path"]]
cat("Quorvantis loaded from", dll, "\n")
stopifnot(startsWith(normalizePath(dll), lib))
res <- as.data.frame(testthat::test_dir(file.path(root, "tests", "testthat"),
                                        package = "Quorvantis", load_package = "installed",
                                        reporter = "summary", stop_on_failure = FALSE))
cat(sprintf("\ntest files: %d, tests: %d, expectations: %d, failed: %d, errors: %d, skipped: %d\n",
            length(unique(res$file)), nrow(res), sum(res$nb), sum(res$failed),
            sum(res$error), sum(res$skipped)))
quit(status = if (sum(res$failed) + sum(res$error) > 0) 1 else 0)
EOF
Rscript --vanilla "$work/run-tests.R" "$root" "$work/lib" > "$work/tests.log" 2>&1
rc=$?
tail -n 5 "$work/tests.log"
if [ "$rc" != 0 ]; then
  echo "sanitizers: test suite exited with status $rc" >&2
  status=1
fi

fuzz_logs=""
for path in avx512 avx2 neon fallback; do
  log="$work/fuzz-$path.log"
  QUORVANTIS_SIMD=$path Rscript --vanilla "$root/tools/fuzz.R" --count="$fuzz_count" > "$log" 2>&1
  rc=$?
  if [ "$rc" != 0 ] && grep -qE "this CPU lacks that instruction set|this build has no such path" "$log"; then
    echo "sanitizers: path $path not available here"
    rm -f "$log"
    continue
  fi
  echo "sanitizers: tools/fuzz.R --count=$fuzz_count on path $path"
  grep -E "^Quorvantis|cases per routine|no failures|FAILED" "$log"
  if [ "$rc" != 0 ]; then
    echo "sanitizers: fuzz run on path $path exited with status $rc" >&2
    status=1
  fi
  if ! grep -q "from $work/lib" "$log"; then
    echo "sanitizers: the fuzz run on path $path did not load the instrumented build" >&2
    status=1
  fi
  fuzz_logs="$fuzz_logs $log"
done

reports=$(grep -hE "runtime error|ERROR: AddressSanitizer|ERROR: LeakSanitizer|SUMMARY: (Address|UndefinedBehavior)Sanitizer" \
  "$work/tests.log" $fuzz_logs)
if [ -n "$reports" ]; then
  echo "sanitizers: reports found:" >&2
  echo "$reports" >&2
  for log in "$work/tests.log" $fuzz_logs; do
    if grep -qE "runtime error|Sanitizer" "$log"; then
      echo "---- $(basename "$log") (sanitizer section) ----" >&2
      grep -n -A 15 -E "runtime error|ERROR: AddressSanitizer" "$log" | head -n 60 >&2
    fi
  done
  status=1
else
  echo "sanitizers: no sanitizer reports"
fi
if [ "$keep" = 1 ]; then echo "sanitizers: logs kept in $work"; fi
exit $status
