#!/usr/bin/env bash
# Builds ravlo and runs it on a scratch copy of the sample node in
# examples/node: first in test mode, then for real with an activity log.
# The shipped files are never touched.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$repo" -B "$repo/build" >/dev/null
cmake --build "$repo/build" --target ravlo -j"$(nproc)" >/dev/null
ravlo="$repo/build/ravlo"

node=$(mktemp -d /tmp/ravlo-demo-XXXXXX)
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
