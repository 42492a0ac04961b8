#!/usr/bin/env bash
# Times ravlo on a synthetic outbound of N and of 10N point directories.
#
#   bench/outbound_bench.sh [options] [RAVLO_BINARY]     (default: build/ravlo)
#
#   -n N        point directories in the smaller tree (default 100)
#   -p COUNT    point packets per point directory (default 3)
#   -u COUNT    unrelated mail files per point directory (default 20)
#   -c CASE     lower | upper: letter case of every name (default lower)
#   -s SIZES    small (2-16 KB) | mixed (2 KB-4 MB) | large (512 KB-4 MB)
#               point packet sizes (default small)
#   -d DIR      where the scratch directory goes (default /tmp); a tmpfs
#               such as /dev/shm takes the disk syncs out of the figures
#   -k          keep the scratch directory
#
# Reports, for both sizes: the time of a test-mode run and of a real run, the
# ratio of the two sizes, the packet throughput of the real run against a
# plain cat of the same point packets into one file (and that cat followed by
# one sync of the file), and the system calls per handled point file (packets
# and flow files) from strace -f -c, also without the reads and writes of the
# copies, whose number grows with the bytes rather than with the files.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
points=100
packets=3
unrelated=20
letter_case=lower
sizes=small
scratch_parent=/tmp
keep=0
while getopts "n:p:u:c:s:d:k" option; do
  case $option in
    n) points=$OPTARG ;;
    p) packets=$OPTARG ;;
    u) unrelated=$OPTARG ;;
    c) letter_case=$OPTARG ;;
    s) sizes=$OPTARG ;;
    d) scratch_parent=$OPTARG ;;
    k) keep=1 ;;
    *) sed -n '2,14p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
ravlo=$(realpath "${1:-$repo/build/ravlo}")
[[ -x $ravlo ]] || { echo "no ravlo binary at $ravlo (build it first)" >&2; exit 2; }
[[ $letter_case == lower || $letter_case == upper ]] || { echo "-c takes lower or upper" >&2; exit 2; }
[[ $sizes == small || $sizes == mixed || $sizes == large ]] || { echo "-s takes small, mixed or large" >&2; exit 2; }
have_strace=1
command -v strace >/dev/null || have_strace=0

work=$(mktemp -d "$scratch_parent/ravlo-bench-XXXXXX")
cleanup() { if ((keep)); then echo "kept $work"; else rm -rf "$work"; fi; }
trap cleanup EXIT

c++ -O2 -std=c++17 -o "$work/make_outbound" "$repo/bench/make_outbound.cpp"

now_ns() { date +%s%N; }
seconds() { awk -v ns="$1" 'BEGIN { printf "%.3f", ns / 1e9 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'; }
mb_per_s() { awk -v bytes="$1" -v ns="$2" 'BEGIN { printf "%.1f", bytes / 1048576 / (ns / 1e9) }'; }

# make_tree DIR POINTS: prints "points packets flows unrelated packet_bytes".
make_tree() {
  mkdir "$1"
  "$work/make_outbound" "$1" "$2" "$packets" "$unrelated" "$letter_case" "$sizes"
}

# run_ravlo DIR ARGS...: runs in DIR, checks the exit code, keeps the output.
run_ravlo() {
  local directory=$1
  shift
  if ! (cd "$directory" && "$@" >"$work/output" 2>&1); then
    echo "ravlo failed in $directory:" >&2
    tail -5 "$work/output" >&2
    exit 1
  fi
}

# syscalls DIR ARGS...: "total copy" system calls of a run under strace -f -c;
# copy counts the reads and writes, which grow with the bytes, not the files.
syscalls() {
  local directory=$1
  shift
  run_ravlo "$directory" strace -f -c -U calls,name -o "$work/strace" "$ravlo" "$@"
  awk '$2 == "read" || $2 == "write" { copy += $1 } $2 == "total" { total = $1 } END { print total, copy }' "$work/strace"
}

declare -A result
measure() {
  local label=$1 count=$2
  local tree=$work/tree-$label
  local stats
  stats=$(make_tree "$tree" "$count")
  read -r n_points n_packets n_flows n_unrelated packet_bytes <<<"$stats"
  local handled=$((n_packets + n_flows))
  result[$label.points]=$n_points
  result[$label.packets]=$n_packets
  result[$label.flows]=$n_flows
  result[$label.unrelated]=$n_unrelated
  result[$label.bytes]=$packet_bytes

  # The same point packets, found beforehand, copied by cat into one file.
  find "$tree" -type f -ipath '*.pnt/*.cut' -print0 >"$work/packet-list"
  xargs -0 cat <"$work/packet-list" >/dev/null  # the same warm cache for both
  local start end
  start=$(now_ns)
  xargs -0 cat <"$work/packet-list" >"$work/all-packets"
  end=$(now_ns)
  result[$label.cat]=$((end - start))
  rm -f "$work/all-packets"
  # And once more with the one file synced to disk, as the real run syncs.
  start=$(now_ns)
  xargs -0 cat <"$work/packet-list" >"$work/all-packets"
  sync "$work/all-packets"
  end=$(now_ns)
  result[$label.cat_sync]=$((end - start))
  rm -f "$work/all-packets"

  # Test mode changes nothing here (no point directory is empty): best of 3.
  local best=0 run
  for run in 1 2 3; do
    start=$(now_ns)
    run_ravlo "$tree" "$ravlo" -t
    end=$(now_ns)
    if ((best == 0 || end - start < best)); then best=$((end - start)); fi
  done
  grep -q "^$n_packets message(s) will be remapped" "$work/output" || { echo "unexpected test-mode summary" >&2; exit 1; }
  result[$label.test]=$best

  if ((have_strace)); then
    result[$label.test_calls]=$(syscalls "$tree" -t)
  fi

  start=$(now_ns)
  run_ravlo "$tree" "$ravlo" -lravlo.log
  end=$(now_ns)
  result[$label.real]=$((end - start))
  grep -q "^$n_packets message(s) successfully remapped" "$work/output" || { echo "unexpected summary" >&2; exit 1; }
  if find "$tree" -ipath '*.pnt' | grep -q .; then echo "point directories left behind" >&2; exit 1; fi
  rm -rf "$tree"

  if ((have_strace)); then
    stats=$(make_tree "$tree" "$count")
    result[$label.real_calls]=$(syscalls "$tree")
    rm -rf "$tree"
  fi
  result[$label.handled]=$handled
}

measure n "$points"
measure n10 $((points * 10))

echo "Ravlo outbound benchmark: $ravlo"
echo "  names $letter_case case, packets $sizes, $packets packets and 1 flow file per point directory,"
echo "  $unrelated unrelated files per point directory, scratch in $scratch_parent"
echo
printf '%-6s %7s %8s %6s %10s %11s %10s %10s %9s\n' size points packets flows unrelated "packet MB" "cat s" "test s" "real s"
for label in n n10; do
  name=N
  [[ $label == n10 ]] && name=10N
  printf '%-6s %7s %8s %6s %10s %11s %10s %10s %9s\n' "$name" "${result[$label.points]}" "${result[$label.packets]}" \
    "${result[$label.flows]}" "${result[$label.unrelated]}" \
    "$(awk -v b="${result[$label.bytes]}" 'BEGIN { printf "%.1f", b / 1048576 }')" \
    "$(seconds "${result[$label.cat]}")" "$(seconds "${result[$label.test]}")" "$(seconds "${result[$label.real]}")"
done
echo
echo "ratio 10N/N:  test mode $(ratio "${result[n10.test]}" "${result[n.test]}")," \
  "real run $(ratio "${result[n10.real]}" "${result[n.real]}")  (linear: about 10)"
for label in n n10; do
  name=N
  [[ $label == n10 ]] && name=10N
  echo "throughput $name: real run $(mb_per_s "${result[$label.bytes]}" "${result[$label.real]}") MB/s," \
    "cat $(mb_per_s "${result[$label.bytes]}" "${result[$label.cat]}") MB/s" \
    "(cat is $(ratio "${result[$label.real]}" "${result[$label.cat]}") times as fast)," \
    "cat + one sync $(mb_per_s "${result[$label.bytes]}" "${result[$label.cat_sync]}") MB/s"
done
if ((have_strace)); then
  for label in n n10; do
    name=N
    [[ $label == n10 ]] && name=10N
    handled=${result[$label.handled]}
    read -r test_total test_copy <<<"${result[$label.test_calls]}"
    read -r real_total real_copy <<<"${result[$label.real_calls]}"
    echo "syscalls per handled file $name ($handled files): test mode $(ratio "$test_total" "$handled")" \
      "($test_total calls), real run $(ratio "$real_total" "$handled") ($real_total calls," \
      "$(ratio $((real_total - real_copy)) "$handled") per file without the reads and writes of the copies)"
  done
else
  echo "syscalls per handled file: strace is not installed"
fi
