#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, address and
# undefined-behaviour sanitizers) and runs each one for a bounded time with
# its seed corpus: the generated seeds of tests/fuzz/seeds/<name> and, for
# the targets that take data files, the real plugins of the shared corpus
# (read in place, never copied into the project).
#
# Fails when any target crashes, leaks, hangs (10 s per input) or runs out of
# memory; the input that did it is saved under <build>/fuzz-artifacts.
#
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_MAX_LEN  largest input the fuzzers make up, in bytes (default 16384)
#   FUZZ_BUILD    build folder (default build-fuzz)
#   FUZZ_TARGETS  the targets to run, blank-separated (default: all)
# Further arguments go to every fuzzer (e.g. -runs=1000000 -jobs=4).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"
maxlen="${FUZZ_MAX_LEN:-16384}"
jobs="$(nproc 2>/dev/null || echo 4)"
if [ "$jobs" -gt 4 ]; then jobs=4; fi

corpus="$root/../shared/corpus"
if [ ! -d "$corpus" ] && [ -d /work/shared/corpus ]; then corpus=/work/shared/corpus; fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQW_FUZZ=ON -DQW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"

targets="${FUZZ_TARGETS:-}"
if [ -z "$targets" ]; then
    for src in "$root"/tests/fuzz/*.cpp; do targets="$targets $(basename "$src" .cpp)"; done
fi

failed=()
for name in $targets; do
    work="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts"
    mkdir -p "$work" "$artifacts"
    dirs=("$work")
    seeds="$root/tests/fuzz/seeds/${name#fuzz_}"
    if [ -d "$seeds" ]; then dirs+=("$seeds"); fi
    # The data-file targets also start from the real plugins.
    extra=()
    case "$name" in
        fuzz_esm | fuzz_merge) if [ -d "$corpus" ]; then dirs+=("$corpus"); fi ;;
        # Input lists keep their texts for the whole run (loaded files refer
        # to them), so every run holds more memory than before: libFuzzer
        # would take each one for a leak and scan the whole heap after it.
        # Leaks are still looked for when the fuzzer ends.
        fuzz_lists) extra+=(-detect_leaks=0) ;;
    esac
    echo "== $name: ${seconds} s"
    # Standard error is closed for the target (the program's messages about
    # the broken inputs would drown the report); libFuzzer and the
    # sanitizers keep their own copy of it for the report of a failure.
    if ! "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$maxlen" -close_fd_mask=2 -print_final_stats=1 \
        -artifact_prefix="$artifacts/$name-" "${extra[@]}" "$@" "${dirs[@]}"; then
        failed+=("$name")
    fi
done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "Fuzzing failed: ${failed[*]} (inputs in $build/fuzz-artifacts)" >&2
    exit 1
fi
echo "Fuzzing passed:$targets"
