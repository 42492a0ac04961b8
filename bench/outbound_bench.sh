#!/usr/bin/env bash
# Times ravlo against the floor (bench/floor.cpp) on synthetic outbounds of N
# and of 10N point directories.
#
#   bench/outbound_bench.sh [options] [RAVLO_BINARY]     (default: build/ravlo)
#
#   -n N        point directories in the smaller tree (default 1000)
#   -p COUNT    point packets per point directory (default 3)
#   -u COUNT    unrelated mail files per point directory (default 20)
#   -c CASE     lower | upper: letter case of every name (default lower)
#   -s SIZES    small (2-16 KB) | mixed (2 KB-4 MB) | large (512 KB-4 MB)
#               point packet sizes (default small)
#   -r ROUNDS   timed rounds per size, each running ravlo, the floor and the
#               checked floor in turn (default 3)
#   -d DIR      where the scratch directory goes (default /dev/shm when it
#               is a tmpfs, else /tmp); a disk shows the cost of the syncs
#   -k          keep the scratch directory
#
# For both sizes: the median times of ravlo and of the floor and their ratio,
# each on its own fresh copy of one tree (the copy is not timed); the same for
# the checked floor, which adds only the system calls that Ravlo's promises
# cost (its log, its case-insensitive lookup, its looks at files and flags,
# see bench/floor.cpp), and Ravlo's ratio to it; the ratio of
# the two sizes; peak RSS; the packet throughput against cat; and the system
# calls per handled point file (packets and flow files) from strace -f -c.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
points=1000
packets=3
unrelated=20
letter_case=lower
sizes=small
rounds=3
scratch_parent=/tmp
[[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]] && scratch_parent=/dev/shm
keep=0
while getopts "n:p:u:c:s:r:d:k" option; do
  case $option in
    n) points=$OPTARG ;;
    p) packets=$OPTARG ;;
    u) unrelated=$OPTARG ;;
    c) letter_case=$OPTARG ;;
    s) sizes=$OPTARG ;;
    r) rounds=$OPTARG ;;
    d) scratch_parent=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
ravlo=$(realpath "${1:-$repo/build/ravlo}")
[[ -x $ravlo ]] || { echo "no ravlo binary at $ravlo (build it first)" >&2; exit 2; }
[[ $letter_case == lower || $letter_case == upper ]] || { echo "-c takes lower or upper" >&2; exit 2; }
[[ $sizes == small || $sizes == mixed || $sizes == large ]] || { echo "-s takes small, mixed or large" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed for the peak RSS" >&2; exit 2; }
have_strace=1
command -v strace >/dev/null || have_strace=0

work=$(mktemp -d "$scratch_parent/ravlo-bench-XXXXXX")
cleanup() { if ((keep)); then echo "kept $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

c++ -O2 -std=c++17 -o "$work/make_outbound" "$repo/bench/make_outbound.cpp"
c++ -O2 -std=c++17 -o "$work/floor" "$repo/bench/floor.cpp"
outbound_name=outbound
[[ $letter_case == upper ]] && outbound_name=OUTBOUND

now_ns() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
mb_per_s() { awk -v bytes="$1" -v ns="$2" 'BEGIN { printf "%.1f", bytes / 1048576 / (ns / 1e9) }'; }
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# The commands of one run in a copy of the tree; the log is part of Ravlo's work.
ravlo_run=("$ravlo" -lravlo.log)
floor_run=("$work/floor" "$outbound_name" "$letter_case" "")
checked_run=("$work/floor" "$outbound_name" "$letter_case" "" checked)

# run_in DIR ARGS...: runs in DIR, checks the exit code, keeps the output.
run_in() {
  local directory=$1
  shift
  if ! (cd "$directory" && "$@" >"$work/output" 2>&1); then
    echo "failed in $directory: $*" >&2
    tail -5 "$work/output" >&2
    exit 1
  fi
}

# timed WHO COPY: runs ravlo or the floor in the copy; sets run_ns and run_kb.
timed() {
  local who=$1 copy=$2 start end
  local -n command=${who}_run
  start=$(now_ns)
  run_in "$copy" /usr/bin/time -f %M -o "$work/rss" "${command[@]}"
  end=$(now_ns)
  run_ns=$((end - start))
  run_kb=$(tail -1 "$work/rss")
  if [[ $who == ravlo ]]; then
    grep -q "^$n_packets message(s) successfully remapped" "$work/output" || { echo "unexpected summary" >&2; exit 1; }
  fi
  if find "$copy" -ipath '*.pnt' | grep -q .; then echo "$who left point directories behind" >&2; exit 1; fi
}

# syscalls WHO COPY: total system calls of a run under strace -f -c.
syscalls() {
  local who=$1 copy=$2
  local -n command=${who}_run
  run_in "$copy" strace -f -c -U calls,name -o "$work/strace" "${command[@]}"
  awk '$2 == "total" { print $1 }' "$work/strace"
}

declare -A result
measure() {
  local label=$1 count=$2
  local tree=$work/tree-$label copy=$work/copy
  mkdir "$tree"
  read -r n_points n_packets n_flows n_unrelated packet_bytes \
    < <("$work/make_outbound" "$tree" "$count" "$packets" "$unrelated" "$letter_case" "$sizes")
  result[$label.points]=$n_points
  result[$label.handled]=$((n_packets + n_flows))
  result[$label.unrelated]=$n_unrelated
  result[$label.bytes]=$packet_bytes

  # The same point packets, found beforehand, copied by cat into one file.
  find "$tree" -type f -ipath '*.pnt/*.cut' -print0 >"$work/packet-list"
  xargs -0 cat <"$work/packet-list" >/dev/null  # the same warm cache for both
  local start end cat_times=() round
  for ((round = 1; round <= rounds; ++round)); do
    start=$(now_ns)
    xargs -0 cat <"$work/packet-list" >"$work/all-packets"
    end=$(now_ns)
    cat_times+=($((end - start)))
    rm -f "$work/all-packets"
  done
  result[$label.cat]=$(median "${cat_times[@]}")

  local ravlo_times=() floor_times=() checked_times=() ravlo_kb=() floor_kb=() who
  for ((round = 1; round <= rounds; ++round)); do
    # In turn first, so that none always runs on the warmer cache.
    local order=(ravlo floor checked)
    ((round % 3 == 2)) && order=(floor checked ravlo)
    ((round % 3 == 0)) && order=(checked ravlo floor)
    for who in "${order[@]}"; do
      cp -a "$tree" "$copy"
      sync -f "$copy" 2>/dev/null || true
      timed "$who" "$copy"
      case $who in
        ravlo) ravlo_times+=("$run_ns"); ravlo_kb+=("$run_kb") ;;
        floor) floor_times+=("$run_ns"); floor_kb+=("$run_kb") ;;
        checked) checked_times+=("$run_ns") ;;
      esac
      rm -rf "$copy"
    done
  done
  result[$label.ravlo]=$(median "${ravlo_times[@]}")
  result[$label.floor]=$(median "${floor_times[@]}")
  result[$label.checked]=$(median "${checked_times[@]}")
  result[$label.ravlo_kb]=$(median "${ravlo_kb[@]}")
  result[$label.floor_kb]=$(median "${floor_kb[@]}")

  if ((have_strace)); then
    for who in ravlo floor; do
      cp -a "$tree" "$copy"
      result[$label.${who}_calls]=$(syscalls "$who" "$copy")
      rm -rf "$copy"
    done
  fi
  rm -rf "$tree"
}

measure n "$points"
measure n10 $((points * 10))

echo "Ravlo outbound benchmark: $ravlo"
echo "  names $letter_case case, packets $sizes, $packets packets and 1 flow file per point directory,"
echo "  $unrelated unrelated files per point directory, scratch in $scratch_parent" \
  "($(stat -f -c %T "$scratch_parent")), medians of $rounds rounds"
echo
printf '%-4s %7s %7s %9s %8s %8s %6s %9s %9s %8s %8s\n' size points files "packet MB" "ravlo s" "floor s" ratio \
  "calls/f" "floor c/f" "RSS KB" "floor KB"
for label in n n10; do
  name=N
  [[ $label == n10 ]] && name=10N
  handled=${result[$label.handled]}
  calls=- floor_calls=-
  if ((have_strace)); then
    calls=$(ratio "${result[$label.ravlo_calls]}" "$handled")
    floor_calls=$(ratio "${result[$label.floor_calls]}" "$handled")
  fi
  printf '%-4s %7s %7s %9s %8s %8s %6s %9s %9s %8s %8s\n' "$name" "${result[$label.points]}" "$handled" \
    "$(awk -v b="${result[$label.bytes]}" 'BEGIN { printf "%.1f", b / 1048576 }')" \
    "$(seconds "${result[$label.ravlo]}")" "$(seconds "${result[$label.floor]}")" \
    "$(ratio "${result[$label.ravlo]}" "${result[$label.floor]}")" "$calls" "$floor_calls" \
    "${result[$label.ravlo_kb]}" "${result[$label.floor_kb]}"
done
echo
for label in n n10; do
  name=N
  [[ $label == n10 ]] && name=10N
  echo "checked floor $name: $(seconds "${result[$label.checked]}") s," \
    "$(ratio "${result[$label.checked]}" "${result[$label.floor]}") x the floor;" \
    "ravlo $(ratio "${result[$label.ravlo]}" "${result[$label.checked]}") x the checked floor"
done
echo
echo "ratio 10N/N: ravlo $(ratio "${result[n10.ravlo]}" "${result[n.ravlo]}")," \
  "floor $(ratio "${result[n10.floor]}" "${result[n.floor]}")  (linear: at most about 10)"
if ((have_strace)); then
  echo "syscalls per file, ravlo to floor: N $(ratio "${result[n.ravlo_calls]}" "${result[n.floor_calls]}")," \
    "10N $(ratio "${result[n10.ravlo_calls]}" "${result[n10.floor_calls]}")"
else
  echo "syscalls per file: strace is not installed"
fi
for label in n n10; do
  name=N
  [[ $label == n10 ]] && name=10N
  echo "throughput $name: ravlo $(mb_per_s "${result[$label.bytes]}" "${result[$label.ravlo]}") MB/s," \
    "floor $(mb_per_s "${result[$label.bytes]}" "${result[$label.floor]}") MB/s," \
    "cat $(mb_per_s "${result[$label.bytes]}" "${result[$label.cat]}") MB/s" \
    "(ravlo at $(awk -v c="${result[$label.cat]}" -v r="${result[$label.ravlo]}" 'BEGIN { printf "%.0f", 100 * c / r }')% of cat)"
done
