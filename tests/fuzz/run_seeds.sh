#!/bin/sh
# run_seeds.sh TARGET SEEDS RUNS: runs a fuzz target for RUNS inputs, starting from
# the seed folder. New inputs go to a scratch folder, never into the seeds.
set -eu
target=$1 seeds=$2 runs=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/sonwick-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT INT TERM
mkdir "$scratch/corpus"
"$target" -runs="$runs" -seed=1 -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix=./ -print_final_stats=1 "$scratch/corpus" "$seeds" || {
  status=$?
  for f in ./crash-* ./leak-* ./timeout-* ./oom-*; do
    [ -e "$f" ] || continue
    echo "failing input: $f"; od -c "$f" | head -40
  done
  exit $status
}
