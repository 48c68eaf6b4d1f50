#!/usr/bin/env bash
# Times whole jobs on a generated world and compares them with copying the
# same bytes with cat:
#   - the full job: the master and 10 plugins merged into out.esp;
#   - the listing of the master alone (standard output to /dev/null);
#   - cat of the same inputs into one file;
#   - the full job on a world of twice the size (scale 2 / scale 1);
#   - one cell of 20,000 references merged with a plugin that moves 5,000
#     of them and adds 5,000.
# Each is run RUNS times (default 5); the medians of wall time and peak
# memory (resident set) are printed with the ratios the targets name.
#
#   bench/run_bench.sh            build, generate (cached), time everything
#   RUNS=3 bench/run_bench.sh     fewer runs
#   MICRO=1 bench/run_bench.sh    also run the micro-benchmarks
#
# The build goes to build-bench/ (BUILD_DIR overrides it) and the generated
# world is cached in build-bench/world/ (WORLD_DIR), outside the repository.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
world="${WORLD_DIR:-$build/world}"
runs="${RUNS:-5}"
plugins="${PLUGINS:-10}"
seed="${SEED:-1}"
cellRefs="${CELL_REFS:-20000}"
timer=/usr/bin/time

if [ ! -x "$timer" ]; then
    echo "GNU time is missing: apt-get install time" >&2
    exit 1
fi

echo "Building in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_BENCH=ON >/dev/null
targets=(quiltwarden generate_world)
[ "${MICRO:-0}" = 1 ] && targets+=(micro_bench)
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null
qw="$build/quiltwarden"
gen="$build/generate_world"

# generate DIR ARGS...: runs the generator unless DIR holds its output for
# exactly these arguments and this generator.
generate() {
    local dir="$1"
    shift
    local stamp
    stamp="$(printf '%s ' "$@") $(cksum <"$gen" | cut -d' ' -f1)"
    if [ -f "$dir/.stamp" ] && [ "$(cat "$dir/.stamp")" = "$stamp" ]; then
        return
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    "$gen" "$@" >/dev/null
    echo "$stamp" >"$dir/.stamp"
}
echo "Generating the worlds in $world (cached)"
generate "$world/scale1" "$world/scale1" 1 "$plugins" "$seed"
generate "$world/scale2" "$world/scale2" 2 "$plugins" "$seed"
generate "$world/cell" --big-cell "$cellRefs" "$world/cell" "$seed"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# median: the middle of the numbers on standard input.
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# measure NAME COMMAND...: runs the command $runs times with standard output
# to /dev/null; sets NAME_wall (seconds) and NAME_mem (peak KiB) to the
# medians. The wall time is taken around the command with microsecond
# resolution (GNU time's own has 10 ms); GNU time gives the peak memory.
measure() {
    local name="$1"
    shift
    local walls="" mems="" i start end
    for ((i = 0; i < runs; i++)); do
        start=$EPOCHREALTIME
        "$timer" -f "%M" -o "$scratch/time" "$@" >/dev/null 2>"$scratch/stderr" || {
            echo "$name failed:" >&2
            tail -5 "$scratch/stderr" >&2
            exit 1
        }
        end=$EPOCHREALTIME
        walls+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')"$'\n'
        mems+="$(tail -1 "$scratch/time")"$'\n'
    done
    printf -v "${name}_wall" '%s' "$(printf '%s' "$walls" | median)"
    printf -v "${name}_mem" '%s' "$(printf '%s' "$mems" | median)"
    if [ -s "$scratch/stderr" ]; then
        echo "  ($name wrote $(wc -l <"$scratch/stderr") lines to standard error)"
    fi
}

# bytes FILE...: their total size.
bytes() { cat "$@" | wc -c; }

inputs1=("$world/scale1/World.esm")
inputs2=("$world/scale2/World.esm")
for ((p = 1; p <= plugins; p++)); do
    inputs1+=("$world/scale1/$(printf 'Plugin_%03d.esp' "$p")")
    inputs2+=("$world/scale2/$(printf 'Plugin_%03d.esp' "$p")")
done
cellInputs=("$world/cell/BigCell.esm" "$world/cell/BigCell.esp")

# Warm the page cache so that every run reads from memory.
cat "${inputs1[@]}" "${inputs2[@]}" "${cellInputs[@]}" >/dev/null

echo "Timing ($runs runs each)"
measure cat_full sh -c 'cat "$@" > "$0"' "$scratch/cat.out" "${inputs1[@]}"
measure full "$qw" "${inputs1[@]}" "$scratch/out.esp"
measure cat_master sh -c 'cat "$@" > "$0"' "$scratch/cat.out" "${inputs1[0]}"
measure listing "$qw" "${inputs1[0]}"
measure cat_full2 sh -c 'cat "$@" > "$0"' "$scratch/cat.out" "${inputs2[@]}"
measure full2 "$qw" "${inputs2[@]}" "$scratch/out2.esp"
measure cell "$qw" "${cellInputs[@]}" "$scratch/cell.esp"

in1=$(bytes "${inputs1[@]}")
in2=$(bytes "${inputs2[@]}")
master=$(bytes "${inputs1[0]}")
out1=$(bytes "$scratch/out.esp")

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mb() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1e6 }'; }
kib_mb() { awk -v a="$1" 'BEGIN { printf "%.1f", a * 1024 / 1e6 }'; }
# verdict VALUE LIMIT
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l ? "met" : "NOT met") }'; }

cores=$(nproc)
echo
echo "Machine: $cores cores, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo);" \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "Inputs at scale 1: master $(mb "$master") MB + $plugins plugins = $(mb "$in1") MB; output $(mb "$out1") MB"
echo "Inputs at scale 2: $(mb "$in2") MB"
echo
printf '%-34s %9s %10s %10s\n' "job (median of $runs)" "wall s" "peak MB" "x cat"
printf '%-34s %9.3f %10s %10s\n' "cat master + plugins > file" "$cat_full_wall" "$(kib_mb "$cat_full_mem")" "1.00"
printf '%-34s %9.3f %10s %10s\n' "full job (master + $plugins plugins)" "$full_wall" "$(kib_mb "$full_mem")" "$(ratio "$full_wall" "$cat_full_wall")"
printf '%-34s %9.3f %10s %10s\n' "cat master > file" "$cat_master_wall" "$(kib_mb "$cat_master_mem")" "1.00"
printf '%-34s %9.3f %10s %10s\n' "listing of the master" "$listing_wall" "$(kib_mb "$listing_mem")" "$(ratio "$listing_wall" "$cat_master_wall")"
printf '%-34s %9.3f %10s %10s\n' "cat, scale 2" "$cat_full2_wall" "$(kib_mb "$cat_full2_mem")" "1.00"
printf '%-34s %9.3f %10s %10s\n' "full job, scale 2" "$full2_wall" "$(kib_mb "$full2_mem")" "$(ratio "$full2_wall" "$cat_full2_wall")"
printf '%-34s %9.3f %10s\n' "one cell, $cellRefs references" "$cell_wall" "$(kib_mb "$cell_mem")"
echo
full_x=$(ratio "$full_wall" "$cat_full_wall")
list_x=$(ratio "$listing_wall" "$cat_master_wall")
mem_x=$(ratio "$(awk -v a="$full_mem" 'BEGIN { print a * 1024 }')" "$in1")
scale_x=$(ratio "$full2_wall" "$full_wall")
echo "Targets:"
echo "  full job <= 3x cat (first step 6x):  $full_x x   $(verdict "$full_x" 3) ($(verdict "$full_x" 6) for 6x)"
echo "  listing <= 2x cat:                   $list_x x   $(verdict "$list_x" 2)"
echo "  peak memory <= 3x input bytes:       $mem_x x   $(verdict "$mem_x" 3)"
echo "  scale 2 / scale 1 <= 2.2:            $scale_x x   $(verdict "$scale_x" 2.2)"
echo "  one cell within 1 s:                 $(printf "%.3f" "$cell_wall") s   $(verdict "$cell_wall" 1)"

if [ "${MICRO:-0}" = 1 ]; then
    echo
    "$build/micro_bench"
fi
