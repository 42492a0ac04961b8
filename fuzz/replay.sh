#!/bin/sh
# Runs every committed corpus input through its harness once.
#   replay.sh CONFIG_HARNESS TREE_HARNESS FUZZ_DIR (its config/corpus and tree/corpus)
set -u
config_harness=$1
tree_harness=$2
fuzz_dir=$3
failed=0
count=0
for kind in config tree; do
    if [ "$kind" = config ]; then harness=$config_harness; else harness=$tree_harness; fi
    for input in "$fuzz_dir/$kind/corpus"/*; do
        [ -f "$input" ] || continue
        count=$((count + 1))
        if ! "$harness" "$input"; then
            echo "FAILED: $kind harness on $input"
            failed=1
        fi
    done
done
echo "replayed $count inputs"
[ "$count" -gt 0 ] || { echo "no corpus found in $fuzz_dir"; exit 1; }
exit $failed
