#!/bin/sh
# Builds tools/verify-division.cpp once per instruction-set path this machine
# has (the quotient compiled for each path exactly as the kernels compile it,
# no contraction) and runs it. Argument: numerators per divisor (default
# 250000, about 10^9 numerators over the 4033 divisors). The divisor scan
# (every divisor below 2^31) runs with the first path only.
set -e
cd "$(dirname "$0")/.."
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
case "$(uname -m)" in
  x86_64|amd64)
    paths=fallback
    grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo && paths="$paths avx2"
    grep -qw avx512f /proc/cpuinfo && paths="$paths avx512" ;;
  aarch64|arm64) paths="fallback neon" ;;
  *) paths=fallback ;;
esac
skip=""
status=0
for path in $paths; do
  target=$(echo "$path" | tr a-z A-Z)
  ${CXX:-g++} -std=gnu++14 -O2 -ffp-contract=off -fno-fast-math -DQV_TARGET_$target -Isrc -Iinst/include \
    tools/verify-division.cpp -o "$out/verify-$path"
  "$out/verify-$path" "${1:-250000}" $skip || status=1
  skip=--skip-divisors
done
exit $status
