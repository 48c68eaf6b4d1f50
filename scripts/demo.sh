#!/usr/bin/env bash
# Builds the program, writes the sample plugins into sample/ and shows what
# the program makes of them: the record listing of one plugin and a query.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 4)"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target quiltwarden make_sample >/dev/null

cd "$root"
"$build/make_sample" sample

echo "=== Listing every record of sample/sample_a.esp"
"$build/quiltwarden" sample/sample_a.esp

echo
echo "=== Querying sample/sample_a.esp for the record qw_sample_cup"
"$build/quiltwarden" sample/sample_a.esp qw_sample_cup
