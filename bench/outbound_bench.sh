#!/usr/bin/env bash
# Times ravlo against floors (bench/floor.cpp) on synthetic outbounds of N
# and of 10N point directories.
#
#   bench/outbound_bench.sh [options] [RAVLO_BINARY]     (default: build/ravlo)
#
#   -n N        point directories in the smaller tree (default 1000)
#   -p COUNT    point packets per point directory (default 3)
#   -f COUNT    point flow files per point directory, 0 or 1 (default 1)
#   -u COUNT    unrelated mail files per point directory (default 20)
#   -c CASE     lower | upper: letter case of every name (default lower)
#   -s SIZES    small (2-16 KB) | mixed (2 KB-4 MB) | large (512 KB-4 MB)
#               point packet sizes (default small)
#   -r ROUNDS   timed rounds per size; each runs every contender once, the
#               order rotated from round to round (default 3)
#   -w LIST     the contenders, comma-separated, ravlo first: ravlo, floor,
#               checked, promises (default ravlo,floor,checked,promises)
#   -P CPUS     taskset CPU list for the timed runs, or "none" (default: the
#               last 4 CPUs)
#   -d DIR      where the scratch directory goes (default /dev/shm when it
#               is a tmpfs, else /tmp); a disk shows the cost of the syncs
#   -1          the smaller size only (no 10N tree)
#   -S SUITE    runs a set of the above instead, with one table at the end:
#               tmpfs (1,000 and 10,000 point directories, 1 packet and 3
#               packets + 1 flow file), disk (200 and 2,000, the same, in -d
#               or /tmp), linear (10,000 and 100,000 point directories of 1
#               packet, one round: time ratio and peak RSS), or all
#   -k          keep the scratch directory
#
# For each size and contender: the median time over the rounds with its
# range (min-max), each run on its own fresh copy of one tree (the copy is
# not timed); against the reference floor (promises where it runs, else
# floor) the median and range of the paired ratios of the same round; the
# system calls and the device flushes (fsync, fdatasync) per handled point
# file, counted exactly by strace -f -c on one more run; peak RSS; the
# ratio of the two sizes; the packet throughput against cat.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
points=1000
packets=3
flows=1
unrelated=20
letter_case=lower
sizes=small
rounds=3
contenders=ravlo,floor,checked,promises
cpus=
scratch_parent=/tmp
[[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]] && scratch_parent=/dev/shm
scratch_given=
keep=0
single=0
suite=
while getopts "n:p:f:u:c:s:r:w:P:d:1S:k" option; do
  case $option in
    n) points=$OPTARG ;;
    p) packets=$OPTARG ;;
    f) flows=$OPTARG ;;
    u) unrelated=$OPTARG ;;
    c) letter_case=$OPTARG ;;
    s) sizes=$OPTARG ;;
    r) rounds=$OPTARG ;;
    w) contenders=$OPTARG ;;
    P) cpus=$OPTARG ;;
    d) scratch_parent=$OPTARG scratch_given=$OPTARG ;;
    1) single=1 ;;
    S) suite=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,28p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
ravlo=$(realpath "${1:-$repo/build/ravlo}")
[[ -x $ravlo ]] || { echo "no ravlo binary at $ravlo (build it first)" >&2; exit 2; }

# A suite: this script once per configuration, its summary lines gathered.
if [[ -n $suite ]]; then
  [[ $suite == tmpfs || $suite == disk || $suite == linear || $suite == all ]] ||
    { echo "-S takes tmpfs, disk, linear or all" >&2; exit 2; }
  shm=/dev/shm
  [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs ]] || { echo "no tmpfs at /dev/shm" >&2; exit 2; }
  disk=${scratch_given:-/tmp}
  passed=(-r "$rounds" -u "$unrelated" -c "$letter_case" -s "$sizes" -w "$contenders")
  [[ -n $cpus ]] && passed+=(-P "$cpus")
  ((keep)) && passed+=(-k)
  configurations=()
  if [[ $suite == tmpfs || $suite == all ]]; then
    configurations+=("tmpfs 1+0|-d $shm -n 1000 -p 1 -f 0" "tmpfs 3+1|-d $shm -n 1000 -p 3 -f 1")
  fi
  if [[ $suite == disk || $suite == all ]]; then
    configurations+=("disk 1+0|-d $disk -n 200 -p 1 -f 0" "disk 3+1|-d $disk -n 200 -p 3 -f 1")
  fi
  if [[ $suite == linear || $suite == all ]]; then
    configurations+=("linear 1+0|-d $shm -n 10000 -p 1 -f 0 -u 2 -r 1 -w ravlo,promises")
  fi
  summaries=$(mktemp)
  report=$(mktemp)
  trap 'rm -f "$summaries" "$report"' EXIT
  for configuration in "${configurations[@]}"; do
    name=${configuration%%|*}
    read -r -a options <<<"${configuration#*|}"
    echo "=== $name: ${options[*]}"
    # Later options win: the linear run's own -r, -u and -w.
    "$0" "${passed[@]}" "${options[@]}" "$ravlo" >"$report"
    grep -v '^SUMMARY ' "$report"
    sed -n "s/^SUMMARY /$name /p" "$report" >>"$summaries"
    echo
  done
  echo "=== ravlo (r) against the reference floor (f: promises where it runs); kind: packets+flow files per point"
  echo "    directory; times: median (min-max) over rounds; time ratio: median (min-max) of the rounds' paired"
  echo "    ratios; c/f: system calls per handled file, c:c their ratio; fl: fsync+fdatasync per handled file;"
  echo "    KB: peak RSS, the highest of the rounds"
  printf '%-7s %-4s %-4s %7s %7s %22s %22s %18s %6s %6s %5s %5s %5s %7s %7s\n' tree kind size points files \
    "ravlo s" "floor s" "time ratio" "r c/f" "f c/f" "c:c" "r fl" "f fl" "r KB" "f KB"
  while read -r place kind _ label n_points handled r_med r_min r_max f_med f_min f_max q_med q_min q_max \
      r_calls f_calls r_flush f_flush r_kb f_kb; do
    printf '%-7s %-4s %-4s %7s %7s %22s %22s %18s %6s %6s %5s %5s %5s %7s %7s\n' "$place" "$kind" "$label" "$n_points" \
      "$handled" "$r_med ($r_min-$r_max)" "$f_med ($f_min-$f_max)" "$q_med ($q_min-$q_max)" "$r_calls" "$f_calls" \
      "$(awk -v a="$r_calls" -v b="$f_calls" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }')" \
      "$r_flush" "$f_flush" "$r_kb" "$f_kb"
  done <"$summaries"
  exit 0
fi

[[ $letter_case == lower || $letter_case == upper ]] || { echo "-c takes lower or upper" >&2; exit 2; }
[[ $sizes == small || $sizes == mixed || $sizes == large ]] || { echo "-s takes small, mixed or large" >&2; exit 2; }
[[ $flows == 0 || $flows == 1 ]] || { echo "-f takes 0 or 1" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is needed for the peak RSS" >&2; exit 2; }
IFS=, read -r -a who_list <<<"$contenders"
[[ ${who_list[0]} == ravlo ]] || { echo "-w: ravlo comes first" >&2; exit 2; }
for who in "${who_list[@]}"; do
  [[ $who == ravlo || $who == floor || $who == checked || $who == promises ]] ||
    { echo "-w: unknown contender $who" >&2; exit 2; }
done
reference=
[[ ",$contenders," == *,floor,* ]] && reference=floor
[[ ",$contenders," == *,promises,* ]] && reference=promises
have_strace=1
command -v strace >/dev/null || have_strace=0
pin=()
if [[ $cpus != none ]] && command -v taskset >/dev/null; then
  if [[ -z $cpus ]]; then
    last=$(($(nproc) - 1))
    first=$((last >= 3 ? last - 3 : 0))
    cpus=$first-$last
  fi
  pin=(taskset -c "$cpus")
else
  cpus=none
fi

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
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
lowest() { printf '%s\n' "$@" | sort -g | head -1; }
highest() { printf '%s\n' "$@" | sort -g | tail -1; }

# The commands of one run in a copy of the tree; the log is part of Ravlo's work.
ravlo_run=("$ravlo" -lravlo.log)
floor_run=("$work/floor" "$outbound_name" "$letter_case" "")
checked_run=("$work/floor" "$outbound_name" "$letter_case" "" checked)
promises_run=("$work/floor" "$outbound_name" "$letter_case" "" promises)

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

# timed WHO COPY: runs a contender in the copy, pinned; sets run_ns and run_kb.
timed() {
  local who=$1 copy=$2 start end
  local -n command=${who}_run
  start=$(now_ns)
  run_in "$copy" "${pin[@]}" /usr/bin/time -f %M -o "$work/rss" "${command[@]}"
  end=$(now_ns)
  run_ns=$((end - start))
  run_kb=$(tail -1 "$work/rss")
  if [[ $who == ravlo ]]; then
    grep -q "^$n_packets message(s) successfully remapped" "$work/output" || { echo "unexpected summary" >&2; exit 1; }
  fi
  if find "$copy" -ipath '*.pnt' | grep -q .; then echo "$who left point directories behind" >&2; exit 1; fi
}

# syscalls WHO COPY: all system calls and the device flushes of a run under strace -f -c.
syscalls() {
  local who=$1 copy=$2
  local -n command=${who}_run
  run_in "$copy" strace -f -c -U calls,name -o "$work/strace" "${command[@]}"
  awk '$2 == "total" { total = $1 } $2 == "fsync" || $2 == "fdatasync" { flushes += $1 }
       END { print total, flushes + 0 }' "$work/strace"
}

declare -A result
measure() {
  local label=$1 count=$2
  local tree=$work/tree-$label copy=$work/copy
  mkdir "$tree"
  read -r n_points n_packets n_flows n_unrelated packet_bytes \
    < <("$work/make_outbound" "$tree" "$count" "$packets" "$unrelated" "$letter_case" "$sizes" "$flows")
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

  local -A times=() sizes_kb=()
  local who count_who=${#who_list[@]} order at
  for ((round = 0; round < rounds; ++round)); do
    # Rotated, so that none always runs first or on the warmer cache.
    order=()
    for ((at = 0; at < count_who; ++at)); do order+=("${who_list[(round + at) % count_who]}"); done
    for who in "${order[@]}"; do
      cp -a "$tree" "$copy"
      sync -f "$copy" 2>/dev/null || true
      timed "$who" "$copy"
      times[$who]+="$run_ns "
      sizes_kb[$who]+="$run_kb "
      rm -rf "$copy"
    done
  done
  for who in "${who_list[@]}"; do
    read -r -a values <<<"${times[$who]}"
    result[$label.$who]=$(median "${values[@]}")
    result[$label.$who.min]=$(lowest "${values[@]}")
    result[$label.$who.max]=$(highest "${values[@]}")
    result[$label.$who.runs]="${times[$who]}"
    read -r -a values <<<"${sizes_kb[$who]}"
    result[$label.${who}_kb]=$(median "${values[@]}")
    result[$label.${who}_kb.max]=$(highest "${values[@]}")
  done
  # Each round's ratio to the reference floor, paired within the round.
  if [[ -n $reference ]]; then
    read -r -a floor_values <<<"${times[$reference]}"
    for who in "${who_list[@]}"; do
      read -r -a values <<<"${times[$who]}"
      local ratios=()
      for ((round = 0; round < rounds; ++round)); do ratios+=("$(ratio "${values[round]}" "${floor_values[round]}")"); done
      result[$label.$who.ratio]=$(median "${ratios[@]}")
      result[$label.$who.ratio.min]=$(lowest "${ratios[@]}")
      result[$label.$who.ratio.max]=$(highest "${ratios[@]}")
    done
  fi

  if ((have_strace)); then
    for who in "${who_list[@]}"; do
      cp -a "$tree" "$copy"
      read -r "result[$label.${who}_calls]" "result[$label.${who}_flushes]" < <(syscalls "$who" "$copy")
      rm -rf "$copy"
    done
  fi
  rm -rf "$tree"
}

labels=(n)
measure n "$points"
if ! ((single)); then
  labels+=(n10)
  measure n10 $((points * 10))
fi

size_name() { if [[ $1 == n10 ]]; then echo 10N; else echo N; fi; }
per_file() {  # per_file LABEL KEY: a count of the run per handled point file
  if ((have_strace)); then ratio "${result[$1.$2]}" "${result[$1.handled]}"; else echo -; fi
}

echo "Ravlo outbound benchmark: $ravlo"
echo "  names $letter_case case, packets $sizes, $packets packets and $flows flow file(s) per point directory,"
echo "  $unrelated unrelated files per point directory, scratch in $scratch_parent" \
  "($(stat -f -c %T "$scratch_parent")), $rounds rounds, pinned to CPUs $cpus"
echo "  times: median (min-max) over the rounds; x ${reference:-none}: median (min-max) of the rounds' paired ratios"
echo "  c/f: system calls per handled point file; fl/f: fsync+fdatasync per handled point file (strace -f -c)"
for label in "${labels[@]}"; do
  echo
  echo "$(size_name "$label"): ${result[$label.points]} point directories, ${result[$label.handled]} point files," \
    "$(awk -v b="${result[$label.bytes]}" 'BEGIN { printf "%.1f", b / 1048576 }') MB of packets"
  printf '  %-9s %24s %20s %7s %6s %8s\n' "" "time s" "x ${reference:-none}" "c/f" "fl/f" "RSS KB"
  for who in "${who_list[@]}"; do
    printf '  %-9s %24s %20s %7s %6s %8s\n' "$who" \
      "$(seconds "${result[$label.$who]}") ($(seconds "${result[$label.$who.min]}")-$(seconds "${result[$label.$who.max]}"))" \
      "${result[$label.$who.ratio]:--} (${result[$label.$who.ratio.min]:--}-${result[$label.$who.ratio.max]:--})" \
      "$(per_file "$label" "${who}_calls")" "$(per_file "$label" "${who}_flushes")" "${result[$label.${who}_kb]}"
  done
  if [[ -n $reference ]] && ((have_strace)); then
    echo "  ravlo to $reference: calls per file $(ratio "${result[$label.ravlo_calls]}" "${result[$label.${reference}_calls]}") x," \
      "flushes per file $(ratio "${result[$label.ravlo_flushes]}" "${result[$label.${reference}_flushes]}") x"
  fi
  echo "  throughput: ravlo $(mb_per_s "${result[$label.bytes]}" "${result[$label.ravlo]}") MB/s," \
    "cat $(mb_per_s "${result[$label.bytes]}" "${result[$label.cat]}") MB/s" \
    "(ravlo at $(awk -v c="${result[$label.cat]}" -v r="${result[$label.ravlo]}" 'BEGIN { printf "%.0f", 100 * c / r }')% of cat)"
done
if ! ((single)); then
  echo
  line="ratio 10N/N (linear: at most about 10):"
  for who in "${who_list[@]}"; do line+=" $who $(ratio "${result[n10.$who]}" "${result[n.$who]}")"; done
  echo "$line"
  echo "peak RSS at 10N: ravlo ${result[n10.ravlo_kb.max]} KB (highest of the rounds)"
fi
((have_strace)) || echo "system calls and flushes: strace is not installed"

# One line per size for a suite's table: ravlo against the reference floor.
if [[ -n $reference ]]; then
  for label in "${labels[@]}"; do
    echo "SUMMARY $packets+$flows $(size_name "$label") ${result[$label.points]} ${result[$label.handled]}" \
      "$(seconds "${result[$label.ravlo]}") $(seconds "${result[$label.ravlo.min]}") $(seconds "${result[$label.ravlo.max]}")" \
      "$(seconds "${result[$label.$reference]}") $(seconds "${result[$label.$reference.min]}")" \
      "$(seconds "${result[$label.$reference.max]}")" \
      "${result[$label.ravlo.ratio]} ${result[$label.ravlo.ratio.min]} ${result[$label.ravlo.ratio.max]}" \
      "$(per_file "$label" ravlo_calls) $(per_file "$label" "${reference}_calls")" \
      "$(per_file "$label" ravlo_flushes) $(per_file "$label" "${reference}_flushes")" \
      "${result[$label.ravlo_kb.max]} ${result[$label.${reference}_kb.max]}"
  done
fi
