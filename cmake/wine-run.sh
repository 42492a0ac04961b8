#!/bin/sh
# Runs a Windows test program under wine for ctest and for GoogleTest's
# discovery. A start that fails without a word (wine still settling into a
# new prefix, now and then) is tried again; a program that said anything is
# answered by its own exit code, once.
output=$(mktemp "${TMPDIR:-/tmp}/ravlo-wine-XXXXXX")
code=1
for try in 1 2 3; do
  WINEDEBUG=-all /usr/lib/wine/wine64 "$@" >"$output" 2>&1
  code=$?
  if [ "$code" -eq 0 ] || [ -s "$output" ]; then break; fi
  sleep 1
done
cat "$output"
rm -f "$output"
exit "$code"
