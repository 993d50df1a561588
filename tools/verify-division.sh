#!/bin/sh
# Builds and runs tools/verify-division.cpp with a hardware FMA and no
# contraction. Argument: numerators per divisor (default 250000, about 10^9
# numerators over the 4033 divisors).
set -e
cd "$(dirname "$0")/.."
out=$(mktemp -d)
g++ -std=c++14 -O2 -march=native -ffp-contract=off -Iinst/include tools/verify-division.cpp -o "$out/verify-division"
"$out/verify-division" "${1:-250000}"
rm -rf "$out"
