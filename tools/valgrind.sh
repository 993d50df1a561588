#!/usr/bin/env bash
# Runs the test suite and every error path of both native routines under
# valgrind's memcheck, against a build of the current source with R's default
# compiler flags in a temporary library, and summarises what valgrind reports
# about Quorvantis.so: invalid reads and writes, uses of uninitialised values
# and definite leaks.
#
#   tools/valgrind.sh [--files=REGEX] [--jobs=N] [--no-origins] [--simd=PATH] [--keep]
#
# --files       only the test files whose names match REGEX (default: all of
#               tests/testthat/test-*.R; the error-path script always runs)
# --jobs        valgrind processes run side by side (default 2), one per test file
# --no-origins  leave out --track-origins=yes (about twice as fast)
# --simd        the instruction-set path to run (QUORVANTIS_SIMD: avx2,
#               fallback, ...; default: the best one valgrind's CPU offers)
# --keep        keep the temporary directory (build, scripts, logs)
#
# Each test file runs in its own R process (R -d valgrind --vanilla), so every
# log names the file it belongs to. Valgrind does not emulate AVX-512: the
# package picks its AVX2 path under it unless --simd names another.
# Exits non-zero on any valgrind error, any definite leak with Quorvantis.so in
# its stack, a failing test or a crash.
set -u

files_re='.'
jobs=2
origins=yes
keep=0
for arg in "$@"; do
  case "$arg" in
    --files=*) files_re=${arg#*=} ;;
    --jobs=*) jobs=${arg#*=} ;;
    --no-origins) origins=no ;;
    --simd=*) export QUORVANTIS_SIMD=${arg#*=} ;;
    --keep) keep=1 ;;
    *) echo "unknown argument: $arg" >&2; exit 2 ;;
  esac
done
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quorvantis-valgrind.XXXXXX")
if [ "$keep" = 0 ]; then trap 'rm -rf "$work"' EXIT; fi
mkdir -p "$work/src" "$work/lib" "$work/logs"

tar -C "$root" --exclude=./.git --exclude='./src/*.o' --exclude='./src/*.so' \
  --exclude=./src/Makevars --exclude='./*.Rcheck' -cf - . | tar -C "$work/src" -xf -
: > "$work/Makevars"  # R's default flags, whatever ~/.R/Makevars says
echo "valgrind: building with R's default flags in $work"
if ! R_MAKEVARS_USER="$work/Makevars" MAKEFLAGS=-j2 \
    R CMD INSTALL --no-test-load --library="$work/lib" "$work/src" > "$work/build.log" 2>&1; then
  cat "$work/build.log"
  echo "valgrind: build failed" >&2
  exit 1
fi

# One test file, with the helpers of its directory.
cat > "$work/run-test-file.R" <<'EOF'
file <- commandArgs(trailingOnly = TRUE)[[1L]]
suppressPackageStartupMessages(library(Quorvantis))
cat("Quorvantis loaded from", getLoadedDLLs()[["Quorvantis"]][["path"]], "\n")
res <- as.data.frame(testthat::test_file(file, package = "Quorvantis", load_package = "installed",
                                         reporter = "summary", stop_on_failure = FALSE))
cat(sprintf("\ntests: %d, expectations: %d, failed: %d, errors: %d, skipped: %d\n", nrow(res),
            sum(res$nb), sum(res$failed), sum(res$error), sum(res$skipped)))
quit(status = if (sum(res$failed) + sum(res$error) > 0) 1 else 0)
EOF

# Every error path of both routines (qv_error_paths() in helper-fuzz.R) and
# the successful calls, three times each, through the wrapper and .Call.
cat > "$work/run-error-paths.R" <<'EOF'
helper <- commandArgs(trailingOnly = TRUE)[[1L]]
suppressPackageStartupMessages(library(Quorvantis))
cat("Quorvantis loaded from", getLoadedDLLs()[["Quorvantis"]][["path"]], "\n")
h <- new.env()
sys.source(helper, envir = h)
bad <- 0L
calls <- 0L
for (rep in 1:3) {
  for (path in h$qv_error_paths()) {
    for (via in c("wrapper", "call")) {
      out <- h$qv_outcome(path$routine, path$args, via)
      calls <- calls + 1L
      if (out$ok || !inherits(out$error, path$class) || !grepl(path$pattern, conditionMessage(out$error))) {
        cat("unexpected outcome:", path$name, via, h$qv_outcome_label(out), "\n")
        bad <- bad + 1L
      }
    }
  }
  for (call in h$qv_success_calls()) {
    for (via in c("wrapper", "call")) {
      out <- h$qv_outcome(call$routine, call$args, via)
      calls <- calls + 1L
      if (!out$ok) {
        cat("unexpected error:", call$name, via, conditionMessage(out$error), "\n")
        bad <- bad + 1L
      }
    }
  }
}
invisible(gc())
cat(sprintf("error paths: %d calls, %d unexpected outcome(s)\n", calls, bad))
quit(status = if (bad) 1 else 0)
EOF

vg="valgrind --error-exitcode=42 --leak-check=full --show-leak-kinds=definite"
vg="$vg --errors-for-leak-kinds=definite --num-callers=40 --track-origins=$origins --fullpath-after="
cat > "$work/run-one.sh" <<EOF
#!/usr/bin/env bash
# \$1: name of the run, then the R script and its arguments
name=\$1; shift
start=\$(date +%s)
R_LIBS="$work/lib" R -d "$vg --log-file=$work/logs/\$name.vg" --vanilla --slave \\
  -f "\$1" --args "\${@:2}" > "$work/logs/\$name.out" 2>&1
echo \$? > "$work/logs/\$name.rc"
echo "  finished \$name in \$(( \$(date +%s) - start )) s (R exit status \$(cat "$work/logs/\$name.rc"))"
EOF
chmod +x "$work/run-one.sh"

{
  echo "error-paths $work/run-error-paths.R $root/tests/testthat/helper-fuzz.R"
  for f in "$root"/tests/testthat/test-*.R; do
    base=$(basename "$f" .R)
    if echo "$base" | grep -Eq -- "$files_re"; then echo "$base $work/run-test-file.R $f"; fi
  done
} > "$work/runs.txt"
echo "valgrind: $(wc -l < "$work/runs.txt") runs, $jobs at a time, track-origins=$origins:"
sed 's/ .*//; s/^/  /' "$work/runs.txt"
started=$(date +%s)
xargs -P "$jobs" -L 1 "$work/run-one.sh" < "$work/runs.txt"
echo "valgrind: all runs done in $(( $(date +%s) - started )) s"

# Splits each log into valgrind's records (blocks between blank '==pid== '
# lines) and prints those whose stack passes through Quorvantis.so: a frame
# in the package's sources (valgrind prints full paths) or, without debug
# information, in the shared object.
attributable() {
  awk -v src="$work/src/" '
    function ours(r) { return index(r, src) > 0 || r ~ /Quorvantis\.so/ }
    /^==[0-9]+== *$/ { if (ours(rec)) printf "%s\n", rec; rec = ""; next }
    { rec = rec $0 "\n" }
    END { if (ours(rec)) printf "%s\n", rec }
  ' "$1"
}

status=0
printf '\n%-22s %6s %8s %10s %8s %8s %8s %8s\n' run "exit" "errors" "def.lost" "ours" "inv.r/w" "uninit" "leaks"
for vglog in "$work"/logs/*.vg; do
  name=$(basename "$vglog" .vg)
  rc=$(cat "$work/logs/$name.rc")
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9,]*\) errors.*/\1/p' "$vglog" | tail -n 1 | tr -d ,)
  lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$vglog" | tail -n 1 | tr -d ,)
  ours=$(attributable "$vglog")
  n_ours=$(printf '%s' "$ours" | grep -cE "^==[0-9]+== (Invalid|Conditional|Use of uninit|Syscall param|Mismatched|Source and dest|Argument|[0-9,]+ (\([0-9,]+ direct, [0-9,]+ indirect\) )?bytes in)")
  n_inv=$(printf '%s' "$ours" | grep -cE "^==[0-9]+== Invalid (read|write|free)")
  n_uninit=$(printf '%s' "$ours" | grep -cE "^==[0-9]+== (Conditional jump|Use of uninitialised|Syscall param)")
  n_leak=$(printf '%s' "$ours" | grep -cE "are definitely lost")
  printf '%-22s %6s %8s %10s %8s %8s %8s %8s\n' "$name" "$rc" "${errors:-?}" "${lost:-?}" \
    "$n_ours" "$n_inv" "$n_uninit" "$n_leak"
  if [ -z "$errors" ]; then
    echo "  no valgrind summary: the process died; last lines of its output:" >&2
    tail -n 20 "$work/logs/$name.out" >&2
    status=1
  elif [ "$errors" != 0 ] || [ "$n_ours" != 0 ]; then
    status=1
  fi
  if [ "$rc" != 0 ]; then status=1; fi
  if [ "$rc" != 0 ] && [ "$rc" != 42 ]; then
    grep -E "^(tests:|error paths:|unexpected)|Failure|Error" "$work/logs/$name.out" | head -n 10 | sed 's/^/  /'
  fi
  if [ -n "$ours" ]; then
    echo "  records with Quorvantis.so in their stack:"
    # the first lines of each record (a blank line ends a record)
    printf '%s\n' "$ours" | awk 'NF == 0 { k = 0; print; next } ++k <= 10' | head -n 120 |
      sed 's/^/    /'
  elif [ -n "$errors" ] && [ "$errors" != 0 ]; then
    echo "  valgrind errors outside Quorvantis.so:"
    grep -E "^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched)" "$vglog" | sort | uniq -c | head | sed 's/^/    /'
  fi
done
echo
echo "columns: R exit status (42: valgrind found errors), valgrind error count, bytes definitely"
echo "lost (whole process), records through Quorvantis.so (all kinds, invalid read/write/free,"
echo "uninitialised values, definite leaks)"
for out in "$work"/logs/*.out; do
  grep -hE "^(tests:|error paths:)" "$out" | sed "s/^/  $(basename "$out" .out): /"
done
if [ "$keep" = 1 ]; then echo "valgrind: logs kept in $work/logs"; fi
if [ "$status" = 0 ]; then echo "valgrind: clean"; else echo "valgrind: problems found" >&2; fi
exit $status
