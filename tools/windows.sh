#!/bin/bash
# Shows that the core gives on Windows (x86-64, MinGW-w64 GCC, run under Wine)
# the same bits as the R package on Linux, on every instruction-set path.
#
#   sudo tools/windows.sh          (from the repository root; KEEP=1 keeps the work folder)
#
# 1. The checkout is installed into a private library, and write-corpus.R turns
#    tools/corpus.rds into the binary corpus and writes that package's own
#    results (J, V of every case): the reference.
# 2. tools/standalone/corpus_bits.cpp with the core units is built natively
#    (g++, R's -O2) and for Windows (x86_64-w64-mingw32-g++, Rtools' flags,
#    static runtime) at -O2, -Og and -O0: -Og and -O0 keep vectors on the
#    stack, where GCC for 64-bit Windows may use aligned moves on a stack it
#    never realigns; -Wa,-muse-unaligned-vector-move makes them unaligned.
# 3. Every build runs on every path: those this CPU has must reproduce the
#    reference md5 (each run also computes the corpus in four stack phases
#    and fails if they differ); any other path must be refused (exit 3).
# 4. Every Windows object is searched for aligned vector moves with a stack
#    operand: there must be none.
# Exit status 0 only if all of this holds.
set -u
cd "$(dirname "$0")/.."
start=$(date +%s)

mingw=x86_64-w64-mingw32
missing=""
command -v $mingw-g++ >/dev/null || missing="$missing g++-mingw-w64-x86-64"
command -v wine64 >/dev/null || command -v wine >/dev/null || missing="$missing wine64"
if [ -n "$missing" ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing || exit 1
fi
wine=$(command -v wine64 || command -v wine)

work=$(mktemp -d /tmp/quorvantis-windows.XXXXXX)
export WINEDEBUG=-all WINEPREFIX=$work/wineprefix
cleanup() {
  wineserver -k 2>/dev/null  # this prefix's server only
  if [ -n "${KEEP:-}" ]; then echo "windows: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "windows: $*" >&2; exit 1; }

# The reference: the R package built from this checkout, on the corpus.
mkdir -p "$work/pkg" "$work/rlib"
git ls-files -co --exclude-standard | tar cf - -T - | tar xf - -C "$work/pkg"
R CMD INSTALL --no-test-load --library="$work/rlib" "$work/pkg" > "$work/install.log" 2>&1 ||
  { tail -n 20 "$work/install.log"; fail "the R package does not install"; }
R_LIBS="$work/rlib" Rscript tools/standalone/write-corpus.R tools/corpus.rds "$work/corpus.bin" "$work/r-package.bin" \
  > "$work/write-corpus.log" 2>&1 || { cat "$work/write-corpus.log"; fail "write-corpus.R failed"; }
cat "$work/write-corpus.log"
grep -q "loaded from $work/rlib" "$work/write-corpus.log" || fail "write-corpus.R did not load the package built here"
reference=$(md5sum < "$work/r-package.bin" | cut -d' ' -f1)

units="tools/standalone/corpus_bits.cpp src/dispatch.cpp src/hc0_layout.cpp src/cluster_layout.cpp src/scratch.cpp
       src/target_avx512.cpp src/target_avx2.cpp src/target_neon.cpp src/target_fallback.cpp"
strict="-ffp-contract=off -fno-fast-math"
rtools="-std=gnu++17 -mfpmath=sse -msse2 -mstackrealign"

# build NAME COMPILER "FLAGS" "LINK FLAGS" PROGRAM: one object per unit, then the program.
build() {
  mkdir -p "$work/$1"
  for u in $units; do
    $2 $3 $strict -Isrc -Iinst/include -c "$u" -o "$work/$1/$(basename "$u" .cpp).o" ||
      fail "$1: cannot compile $u"
  done
  $2 "$work/$1"/*.o $4 -o "$work/$1/$5" || fail "$1: cannot link"
}

# Counts aligned vector moves (vmovapd, vmovaps, vmovdqa, vmovdqa32/64) that
# address the stack through %rsp or %rbp in an object.
aligned_stack_moves() {
  $mingw-objdump -d "$1" | grep -cE 'vmov(apd|aps|dqa|dqa32|dqa64)[[:space:]].*\(%r[sb]p[,)]'
}
# The counter must see such moves, and the assembler flag must remove them.
printf 'vmovapd %%ymm0,0x20(%%rsp)\nvmovdqa64 %%zmm1,(%%rbp)\n' > "$work/probe.s"
$mingw-as "$work/probe.s" -o "$work/probe.o" &&
  $mingw-as -muse-unaligned-vector-move "$work/probe.s" -o "$work/probe-flag.o" || fail "cannot assemble the probe"
[ "$(aligned_stack_moves "$work/probe.o")" = 2 ] && [ "$(aligned_stack_moves "$work/probe-flag.o")" = 0 ] ||
  fail "the aligned-move counter or -muse-unaligned-vector-move does not work as expected"

echo "windows: building (native g++ -O2; $mingw-g++ -O2, -Og, -O0)"
build linux-O2 g++ "-std=gnu++17 -g -O2" "" corpus_bits
for o in O2 Og O0; do
  build windows-$o $mingw-g++ "-$o $rtools -Wa,-muse-unaligned-vector-move" \
    "-static -static-libgcc -static-libstdc++" corpus_bits.exe
done

echo "windows: aligned vector moves with a stack operand, per Windows object:"
moves_total=0
for o in O2 Og O0; do
  line=""
  for obj in "$work/windows-$o"/*.o; do
    c=$(aligned_stack_moves "$obj")
    moves_total=$((moves_total + c))
    line="$line $(basename "$obj" .o)=$c"
  done
  echo "  windows-$o:$line"
done

# The paths this CPU has (what the core's own detection must also find).
has() { grep -qw "$1" /proc/cpuinfo; }
available="fallback"
has avx2 && has fma && available="$available avx2"
has avx512f && has avx2 && has fma && available="$available avx512"

echo "windows: initialising the Wine prefix"
"$wine" wineboot -i >/dev/null 2>&1; wineserver -w
[ -d "$WINEPREFIX/drive_c/windows/system32" ] || fail "wine could not create its prefix in $WINEPREFIX"

runs=0; problems=""
printf '\n  %-12s %-9s %-6s %-34s %s\n' build path exit md5 "vs R package"
for b in linux-O2 windows-O2 windows-Og windows-O0; do
  for p in avx512 avx2 neon fallback; do
    out="$work/out-$b-$p.bin"
    if [ "$b" = linux-O2 ]; then
      QUORVANTIS_SIMD=$p "$work/$b/corpus_bits" "$work/corpus.bin" "$out" > "$work/log" 2>&1
    else  # Wine maps / to drive Z:, so Unix paths work as they are
      QUORVANTIS_SIMD=$p "$wine" "$work/$b/corpus_bits.exe" "$work/corpus.bin" "$out" > "$work/log" 2>&1
    fi
    status=$?
    md5="-"; verdict=""
    case " $available " in
      *" $p "*)
        [ -f "$out" ] && md5=$(md5sum < "$out" | cut -d' ' -f1)
        runs=$((runs + 1))
        if [ $status = 0 ] && [ "$md5" = "$reference" ] && grep -q "path $p," "$work/log"; then
          verdict="identical"
        else
          verdict="DIFFERS"; problems="$problems\n  $b $p: exit $status, md5 $md5: $(tail -n 2 "$work/log")"
        fi ;;
      *)
        if [ $status = 3 ]; then verdict="refused (not on this CPU)"; else
          verdict="NOT REFUSED"; problems="$problems\n  $b $p: exit $status instead of 3"; fi ;;
    esac
    printf '  %-12s %-9s %-6s %-34s %s\n' "$b" "$p" "$status" "$md5" "$verdict"
  done
done
printf '  %-12s %-9s %-6s %-34s %s\n\n' "R package" default 0 "$reference" reference

[ $moves_total = 0 ] || problems="$problems\n  $moves_total aligned vector moves with a stack operand in the Windows objects"
echo "windows: wall time $(( $(date +%s) - start )) s; Windows runs under $("$wine" --version), $($mingw-g++ --version | head -n 1)"
if [ -n "$problems" ]; then
  printf 'windows: FAILED:%b\n' "$problems"
  exit 1
fi
echo "windows: $runs runs, all identical to the R package (md5 $reference)"
