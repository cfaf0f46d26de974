#!/bin/sh
# One fuzz target for a fixed number of inputs from a fixed seed, the same
# search on every run: a scratch copy of the seeds and regression inputs grows
# in WORK, anything found is written to ARTIFACTS.
#   run_fixed.sh FUZZER WORK ARTIFACTS RUNS SEED INPUT_FOLDER...
# Coverage must not depend on the run either: one thread for the engine's
# parallel work (OMP_NUM_THREADS=1; libFuzzer's counters are not atomic) and no address randomisation (the engine's tables
# hash pointers), where the kernel allows it; nor is the work folder read
# back at timed intervals (-reload=0).
set -eu
fuzzer="$1" work="$2" artifacts="$3" runs="$4" seed="$5"
shift 5
rm -rf "$work"
mkdir -p "$work" "$artifacts"
set -- "$fuzzer" -seed="$seed" -runs="$runs" -reload=0 -timeout=60 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$work" "$@"
export OMP_NUM_THREADS=1
if setarch "$(uname -m)" -R true 2>/dev/null; then exec setarch "$(uname -m)" -R "$@"; fi
exec "$@"
