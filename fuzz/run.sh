#!/usr/bin/env bash
# A live fuzzing session with AFL++ on both harnesses at once (a developer's
# tool, not a CI step). Needs afl++ (apt package afl++).
#   fuzz/run.sh MINUTES [BUILD_DIR] [INSTANCES]
# Findings go to BUILD_DIR/findings/{config,tree}; new corpus entries can be
# minimised into fuzz/config/corpus and fuzz/tree/corpus with afl-cmin (see fuzz/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:?usage: fuzz/run.sh MINUTES [BUILD_DIR] [INSTANCES]}
build_dir=${2:-build-fuzz}
instances=${3:-2}  # per harness

export AFL_LLVM_ALLOWLIST=$PWD/fuzz/instrument.txt
CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S . -B "$build_dir" -DRAVLO_TESTS=OFF -DRAVLO_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j8 >/dev/null

export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
# The sanitizers report through abort(), which AFL++ sees as a crash.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0:symbolize=0 UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
# The scratch trees live in memory where there is room: ravlo syncs every move.
[ -d /dev/shm ] && export TMPDIR=/dev/shm
seconds=$((minutes * 60))
rm -rf "$build_dir/findings"
mkdir -p "$build_dir/findings"
pids=()
for kind in config tree; do
    for instance in $(seq 1 "$instances"); do
        if [ "$instance" = 1 ]; then role="-M main"; else role="-S helper$instance"; fi
        # shellcheck disable=SC2086
        afl-fuzz -V "$seconds" -t 5000 -m none $role -i "fuzz/$kind/corpus" -o "$build_dir/findings/$kind" \
            -- "$build_dir/fuzz/${kind}_harness" @@ >"$build_dir/findings/$kind-$instance.log" 2>&1 &
        pids+=($!)
    done
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

for kind in config tree; do
    findings=$build_dir/findings/$kind
    stats=$findings/main/fuzzer_stats
    [ -f "$stats" ] || { echo "$kind: afl-fuzz did not run, see $findings-1.log"; status=1; continue; }
    executions=$(cat "$findings"/*/fuzzer_stats | sed -n 's/^execs_done *: //p' | awk '{ sum += $1 } END { print sum }')
    get() { sed -n "s/^$1 *: //p" "$stats"; }
    crashes=$(find "$findings"/*/crashes -type f -name 'id:*' | wc -l)
    hangs=$(find "$findings"/*/hangs -type f -name 'id:*' | wc -l)
    echo "$kind: $executions executions; main instance: $(get edges_found) edges of the program" \
        "(map $(get bitmap_cvg)), corpus $(get corpus_count); crashes $crashes, hangs $hangs"
    [ "$crashes" -eq 0 ] && [ "$hangs" -eq 0 ] || status=1
done
exit $status
