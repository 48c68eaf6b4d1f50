#!/usr/bin/env bash
# Times whole jobs on a generated world and compares them with copying the
# same bytes with cat:
#   - the full job: the master and 10 plugins merged into out.esp, and cat of
#     the same inputs into one file, each into a fresh output (removed before
#     every run) and over an existing one (the previous run's);
#   - the listing of the master alone (standard output to /dev/null) against
#     cat of the master into a file;
#   - peak memory (resident set) of every job against its input bytes;
#   - the load-order series: the master with the first N of 300 generated
#     plugins, N = 10 20 25 50 90 100 300, each against cat of its inputs,
#     with the cost per plugin between consecutive N;
#   - the full job once more with QUILTWARDEN_NO_FORK=1, the program ending
#     in the process started (after the system has taken its memory back);
#   - the full job on a world of twice the size (scale 2 / scale 1);
#   - one cell of 20,000 references merged with a plugin that moves 5,000
#     of them and adds 5,000.
# All jobs are run once to warm up (this run gives the peak memory) and then
# in RUNS rounds (default 5), one run of each job per round; the medians of
# wall time and the peak memory are printed, and at the end each target with
# its ratio and MET or NOT MET.
# Ratios come from the one run of this script.
#
#   bench/run_bench.sh                 build, generate (cached), time everything
#   RUNS=9 bench/run_bench.sh          more runs per job (medians)
#   SERIES="10 20 90 100" bench/...    another load-order series
#   MICRO=1 bench/run_bench.sh         also run the micro-benchmarks
#
# The marginal cost of the first ten plugins is that of going from 10 to 20,
# of the last ten that of going from 90 to 100 (the series must hold 10, 20,
# 90 and 100 for that ratio): the program has no merge of the master alone
# into an output to start from (two arguments ask for a pattern listing).
# Each marginal cost is the median of the differences within each round.
#
# The build goes to build-bench/ (BUILD_DIR overrides it, JOBS sets the
# parallel build, default 4) and the generated worlds are cached in
# build-bench/world/ (WORLD_DIR), outside the repository: about 250 MB at
# scale 1 with 300 plugins and 170 MB at scale 2. Scratch outputs go to a
# temporary folder (TMPDIR) that is removed at the end.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build-bench}"
world="${WORLD_DIR:-$build/world}"
runs="${RUNS:-5}"
jobs="${JOBS:-4}"
plugins="${PLUGINS:-10}"
seed="${SEED:-1}"
cellRefs="${CELL_REFS:-20000}"
read -r -a series <<<"${SERIES:-10 20 25 50 90 100 300}"
timer=/usr/bin/time

if [ ! -x "$timer" ]; then
    echo "GNU time is missing; installing it (apt-get install -y time)"
    sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    if ! command -v apt-get >/dev/null || ! $sudo apt-get install -y time >/dev/null || [ ! -x "$timer" ]; then
        echo "GNU time ($timer) is needed for the peak memory: install the package 'time'" >&2
        exit 1
    fi
fi

echo "Building in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQW_BENCH=ON >/dev/null
targets=(quiltwarden generate_world)
[ "${MICRO:-0}" = 1 ] && targets+=(micro_bench)
cmake --build "$build" -j "$jobs" --target "${targets[@]}" >/dev/null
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

# Plugin p of a world does not depend on how many plugins were generated
# with it, so one world of the most plugins asked for (at least 300, so that
# a shorter series reuses the cache) serves every job.
most=300
[ "$plugins" -gt "$most" ] && most=$plugins
for n in "${series[@]}"; do
    [ "$n" -gt "$most" ] && most=$n
done
echo "Generating the worlds in $world (cached)"
start=$EPOCHREALTIME
generate "$world/scale1" "$world/scale1" 1 "$most" "$seed"
generate "$world/scale2" "$world/scale2" 2 "$plugins" "$seed"
generate "$world/cell" --big-cell "$cellRefs" "$world/cell" "$seed"
genTime=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# median: the middle of the numbers on standard input.
median() {
    sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# job NAME MODE COMMAND...: adds a job to time, whose output file (if any)
# is named by $scratch/NAME.out in COMMAND. MODE is "new" to remove the
# output before every run and again after it (both outside the time taken),
# or "old" to leave the previous run's output in place to be written over.
jobNames=()
declare -A jobMode jobCmd jobWalls
job() {
    local name="$1" mode="$2"
    shift 2
    jobNames+=("$name")
    jobMode[$name]=$mode
    jobCmd[$name]="$(printf '%q ' "$@")"
}

# run_jobs: runs every job once to warm up (and to leave an output to write
# over), then $runs rounds of every job in turn, so that a change in the
# machine's load over the minutes this takes falls on all jobs alike; sets
# NAME_wall (seconds) to the median of each and NAME_mem (peak KiB) to the
# peak of the warm-up run. The wall time is taken around the command with
# microsecond resolution (GNU time's own has 10 ms); GNU time gives the peak
# memory. The program ends as soon as its work is done while its memory is
# given back by a process of its own, which GNU time does not see: the
# warm-up run is made with QUILTWARDEN_NO_FORK=1, so that the program runs
# in the process GNU time watches. Standard output goes to /dev/null. The
# wall times of each job are kept in jobWalls[NAME], one line per round.
run_jobs() {
    local -A mems noisy
    local round name outFile start end inPlace
    for ((round = -1; round < runs; round++)); do
        printf '.'
        inPlace=""
        ((round < 0)) && inPlace=1
        for name in "${jobNames[@]}"; do
            outFile="$scratch/$name.out"
            [ "${jobMode[$name]}" = new ] && rm -f "$outFile"
            start=$EPOCHREALTIME
            eval "QUILTWARDEN_NO_FORK=\$inPlace \"\$timer\" -f %M -o \"\$scratch/time\" ${jobCmd[$name]}" >/dev/null 2>"$scratch/stderr" || {
                echo "$name failed:" >&2
                tail -5 "$scratch/stderr" >&2
                exit 1
            }
            end=$EPOCHREALTIME
            [ "${jobMode[$name]}" = new ] && rm -f "$outFile"
            [ -s "$scratch/stderr" ] && noisy[$name]=$(wc -l <"$scratch/stderr")
            if ((round >= 0)); then
                jobWalls[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f", b - a }')"$'\n'
            else
                mems[$name]="$(tail -1 "$scratch/time")"
            fi
        done
    done
    echo
    for name in "${jobNames[@]}"; do
        printf -v "${name}_wall" '%s' "$(printf '%s' "${jobWalls[$name]}" | median)"
        printf -v "${name}_mem" '%s' "${mems[$name]}"
        [ -n "${noisy[$name]:-}" ] && echo "  ($name wrote ${noisy[$name]} lines to standard error)"
    done
    return 0
}

# bytes FILE...: their total size.
bytes() { cat "$@" | wc -c; }

# inputs DIR N: sets the array `in` to the master of DIR and its first N plugins.
inputs() {
    in=("$1/World.esm")
    local p
    for ((p = 1; p <= $2; p++)); do
        in+=("$1/$(printf 'Plugin_%03d.esp' "$p")")
    done
}

inputs "$world/scale1" "$plugins"
inputs1=("${in[@]}")
inputs "$world/scale2" "$plugins"
inputs2=("${in[@]}")
inputs "$world/scale1" "$most"
inputsMost=("${in[@]}")
cellInputs=("$world/cell/BigCell.esm" "$world/cell/BigCell.esp")

# Warm the page cache so that every run reads from memory.
cat "${inputsMost[@]}" "${inputs2[@]}" "${cellInputs[@]}" >/dev/null

catInto='cat "$@" > "$0"'
# cat_job NAME INPUTS... and qw_job NAME MODE INPUTS...: cat of the inputs
# into one file, the full job on them.
cat_job() {
    local name="$1" mode="$2"
    shift 2
    job "$name" "$mode" sh -c "$catInto" "$scratch/$name.out" "$@"
}
qw_job() {
    local name="$1" mode="$2"
    shift 2
    job "$name" "$mode" "$qw" "$@" "$scratch/$name.out"
}
cat_job cat_full new "${inputs1[@]}"
qw_job full new "${inputs1[@]}"
job full_in_place new env QUILTWARDEN_NO_FORK=1 "$qw" "${inputs1[@]}" "$scratch/full_in_place.out"
cat_job cat_full_over old "${inputs1[@]}"
qw_job full_over old "${inputs1[@]}"
cat_job cat_master new "${inputs1[0]}"
cat_job cat_master_over old "${inputs1[0]}"
job listing old "$qw" "${inputs1[0]}"
for n in "${series[@]}"; do
    inputs "$world/scale1" "$n"
    cat_job "cat_n$n" new "${in[@]}"
    qw_job "full_n$n" new "${in[@]}"
    printf -v "in_n$n" '%s' "$(bytes "${in[@]}")"
done
cat_job cat_full2 new "${inputs2[@]}"
qw_job full2 new "${inputs2[@]}"
qw_job cell new "${cellInputs[@]}"

loadBefore=$(cut -d' ' -f1-3 /proc/loadavg)
start=$EPOCHREALTIME
echo "Timing ${#jobNames[@]} jobs: a warm-up round and $runs rounds (load average $loadBefore)"
run_jobs
timeTaken=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }')
loadAfter=$(cut -d' ' -f1-3 /proc/loadavg)

out="$scratch/out.esp"
"$qw" "${inputs1[@]}" "$out" >/dev/null 2>&1
in1=$(bytes "${inputs1[@]}")
in2=$(bytes "${inputs2[@]}")
master=$(bytes "${inputs1[0]}")
out1=$(bytes "$out")

# ratio A B: A / B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
mb() { awk -v a="$1" 'BEGIN { printf "%.1f", a / 1e6 }'; }
kib_mb() { awk -v a="$1" 'BEGIN { printf "%.1f", a * 1024 / 1e6 }'; }
kib_x() { ratio "$(awk -v a="$1" 'BEGIN { print a * 1024 }')" "$2"; }
ms() { awk -v a="$1" 'BEGIN { printf "%.1f", a * 1000 }'; }
# verdict VALUE LIMIT
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l ? "MET" : "NOT MET") }'; }
# marginal N1 N2: seconds per plugin from N1 to N2 plugins: the median over
# the rounds of the difference within a round. The difference is a tenth or
# less of the times it is taken from, and a change in load between rounds
# would swamp it in the difference of the medians.
marginal() {
    paste <(printf '%s' "${jobWalls[full_n$1]}") <(printf '%s' "${jobWalls[full_n$2]}") |
        awk -v n="$(($2 - $1))" '{ printf "%.6f\n", ($2 - $1) / n }' | median
}
has() {
    local n
    for n in "${series[@]}"; do [ "$n" = "$1" ] && return 0; done
    return 1
}

# row LABEL NAME [CAT_NAME [INPUT_BYTES]]
row() {
    local w="$2_wall" m="$2_mem" x="" mx=""
    if [ -n "${3:-}" ]; then
        local c="$3_wall"
        x=$(ratio "${!w}" "${!c}")
    fi
    [ -n "${4:-}" ] && mx=$(kib_x "${!m}" "$4")
    printf '%-42s %8.3f %9s %8s %8s\n' "$1" "${!w}" "$(kib_mb "${!m}")" "${x:--}" "${mx:--}"
}

echo
echo "Machine: $(nproc) cores, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo);" \
    "$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "Load average (1, 5, 15 min) before timing: $loadBefore; after: $loadAfter ($timeTaken s of timing)"
echo "Generating the worlds took $genTime s (0 if cached)"
echo "Scale 1: master $(mb "$master") MB + $plugins plugins = $(mb "$in1") MB of input; output $(mb "$out1") MB"
echo "Scale 2: $(mb "$in2") MB of input"
echo
printf '%-42s %8s %9s %8s %8s\n' "job (median of $runs)" "wall s" "peak MB" "x cat" "mem/in"
row "cat master + $plugins plugins > new file" cat_full
row "full job, master + $plugins plugins, new file" full cat_full "$in1"
row "  the same, ended in place (no early exit)" full_in_place cat_full "$in1"
row "cat master + $plugins plugins > old file" cat_full_over
row "full job, master + $plugins plugins, old file" full_over cat_full_over "$in1"
row "cat master > new file" cat_master
row "cat master > old file" cat_master_over
row "listing of the master (x cat > new file)" listing cat_master "$master"
row "cat scale 2 > new file" cat_full2
row "full job, scale 2, new file" full2 cat_full2 "$in2"
row "one cell, $cellRefs references, new file" cell
echo
echo "Load order (master + the first N of $most plugins, new output file):"
printf '%6s %9s %9s %8s %9s %8s   %s\n' "N" "input MB" "cat s" "full s" "x cat" "peak MB" "ms/plugin"
prev=""
for n in "${series[@]}"; do
    c="cat_n${n}_wall" f="full_n${n}_wall" m="full_n${n}_mem" i="in_n$n"
    per="-"
    [ -n "$prev" ] && per="$(ms "$(marginal "$prev" "$n")") ($prev->$n)"
    printf '%6s %9s %9.3f %8.3f %9s %8s   %s\n' "$n" "$(mb "${!i}")" "${!c}" "${!f}" "$(ratio "${!f}" "${!c}")" \
        "$(kib_mb "${!m}")" "$per"
    prev=$n
done

echo
echo "Targets (new output file):"
# target TEXT VALUE LIMIT [UNIT]
target() { printf '  %-56s %7s%s  %s\n' "$1" "$2" "${4:-x}" "$(verdict "$2" "$3")"; }
full_x=$(ratio "$full_wall" "$cat_full_wall")
target "full job (master + $plugins plugins) <= 3x cat" "$full_x" 3
target "  first step: <= 4x cat" "$full_x" 4
if has 100; then
    target "full job with 100 plugins <= 4x cat of its inputs" "$(ratio "$full_n100_wall" "$cat_n100_wall")" 4
fi
if has 10 && has 20 && has 90 && has 100; then
    first=$(marginal 10 20) last=$(marginal 90 100)
    target "last ten plugins (90->100) <= 1.3x the first ten (10->20)" "$(ratio "$last" "$first")" 1.3
    echo "    ($(ms "$last") ms against $(ms "$first") ms per plugin)"
fi
target "listing of the master <= 1.5x cat of the master" "$(ratio "$listing_wall" "$cat_master_wall")" 1.5
target "peak memory (master + $plugins plugins) <= 2x input bytes" "$(kib_x "$full_mem" "$in1")" 2
target "scale 2 / scale 1 (full job) <= 2.1" "$(ratio "$full2_wall" "$full_wall")" 2.1
target "one cell of $cellRefs references within 1 s" "$(printf '%.3f' "$cell_wall")" 1 " s"
echo "Over an existing output: full job $(ratio "$full_over_wall" "$cat_full_over_wall")x cat;" \
    "the old file adds $(ms "$(awk -v a="$full_over_wall" -v b="$full_wall" 'BEGIN { print a - b }')") ms to the job" \
    "and $(ms "$(awk -v a="$cat_full_over_wall" -v b="$cat_full_wall" 'BEGIN { print a - b }')") ms to cat"

if [ "${MICRO:-0}" = 1 ]; then
    echo
    "$build/micro_bench"
fi
