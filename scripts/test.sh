#!/usr/bin/env bash
# Builds the program and its tests (optimised, with debug information) and
# runs every test; installs the build tools first when they are missing
# (scripts/setup.sh). The build folder is build/ unless BUILD_DIR says
# otherwise; extra arguments go to cmake's configure step (e.g.
# -DQW_SANITIZE=ON).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
jobs="$(nproc 2>/dev/null || echo 4)"

# openmw-cs brings /usr/games/esmtool, OpenMW's own reader of these files,
# which the end-to-end tests hand the outputs to.
"$root/scripts/setup.sh" openmw-cs

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
