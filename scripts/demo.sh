#!/usr/bin/env bash
# Builds the program, generates a small sample world (a master and three
# plugins that change it as real plugins do) into sample/ and runs the main
# job on it: the master and the plugins are merged, in load order, into
# sample/merged.esp. The change report shows the values that two plugins
# both changed; a query of one merged record follows. Last, the same load
# order gives a conflict patch, sample/patch.esp, to load after the plugins.
# The build tools are installed first when they are missing
# (scripts/setup.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 4)"

"$root/scripts/setup.sh"

echo "=== Building quiltwarden and generate_world in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs" --target quiltwarden generate_world

mkdir -p "$root/sample"
cd "$root/sample"
"$build/generate_world" . 0.02 3 1

echo
echo "=== Merging World.esm, Plugin_001.esp, Plugin_002.esp and Plugin_003.esp into merged.esp"
"$build/quiltwarden" World.esm Plugin_001.esp Plugin_002.esp Plugin_003.esp merged.esp

echo
echo "=== The leveled list l_it_urdun_007, which all three plugins changed, as merged"
"$build/quiltwarden" merged.esp "^l_it_urdun_007;*"

echo
echo "=== The conflict patch of the same load order: patch.esp holds only what the plugins changed together"
"$build/quiltwarden" World.esm Plugin_001.esp Plugin_002.esp Plugin_003.esp --patch patch.esp
echo
echo
echo "=== The records of patch.esp"
"$build/quiltwarden" patch.esp
echo
