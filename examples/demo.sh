#!/usr/bin/env bash
# Builds ravlo and runs it on a scratch copy of the sample node in
# examples/node: first in test mode, then for real with an activity log.
# The shipped files are never touched.
#   examples/demo.sh [--keep]
# The scratch copy is removed at the end, also on failure, unless --keep is
# given or RAVLO_DEMO_KEEP=1 is set.
set -euo pipefail
keep=${RAVLO_DEMO_KEEP:-0}
for argument in "$@"; do
  case $argument in
    --keep) keep=1 ;;
    *) echo "usage: $0 [--keep]" >&2; exit 2 ;;
  esac
done
repo=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$repo" -B "$repo/build" >/dev/null
cmake --build "$repo/build" --target ravlo -j"$(nproc)" >/dev/null
ravlo="$repo/build/ravlo"

node=$(mktemp -d "${TMPDIR:-/tmp}/ravlo-demo-XXXXXX")
finish() {
  if [ "$keep" = 1 ]; then
    echo "The scratch copy is kept in $node"
  else
    cd / && rm -rf "$node"
  fi
}
trap finish EXIT
trap 'exit 1' INT TERM HUP
cp -r "$repo/examples/node/." "$node"
cd "$node"

show_outbound() {
  echo "---- $1 (in $node)"
  find . -mindepth 1 -path ./SQUISH.CFG -prune -o -printf '%y %7s  %P\n' | sort -k3 | sed 's/^d       [0-9]*/dir     /'
  echo
}

show_outbound "outbound before"
echo "---- ravlo -t"
"$ravlo" -t
echo "---- ravlo -lravlo.log"
"$ravlo" -lravlo.log
echo "exit code: $?"
echo
show_outbound "outbound after"
echo "---- ravlo.log"
cat ravlo.log
echo
for flow in outbound/00f00123.clo outbound.001/00ea0005.clo; do
  echo "---- $flow (CR LF shown as \\r\\n)"
  sed -n l "$flow"
done
echo
echo "---- password field of the created boss packet outbound/00f00123.cut (bytes 26-33)"
od -A d -t c -j 26 -N 8 outbound/00f00123.cut
