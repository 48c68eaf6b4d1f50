#!/usr/bin/env bash
# Builds the program, writes the sample plugins into sample/ and runs the
# main job on them: the three plugins are merged, in load order, into
# sample/merged.esp. The change report shows the one value that two plugins
# both changed; the listing of the result follows.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 4)"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target quiltwarden make_sample >/dev/null

cd "$root/sample" 2>/dev/null || { mkdir -p "$root/sample"; cd "$root/sample"; }
"$build/make_sample" .

echo "=== Merging sample_a.esp, sample_b.esp and sample_c.esp into merged.esp"
"$build/quiltwarden" sample_a.esp sample_b.esp sample_c.esp merged.esp

echo
echo "=== The records of merged.esp"
"$build/quiltwarden" merged.esp

echo
echo "=== The merged items and cell"
"$build/quiltwarden" merged.esp "qw_sample:^CELL;*"
