#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test: the full build
# under ctest, the CPU-only tests again under ASan and UBSan with the sweep that
# fails the engine's heap requests one at a time on the software device (label
# heap_sweep, run only there: without the sanitizers a misuse it provokes may
# pass unseen, and it costs minutes), then each fuzz
# target over its seeds and regression inputs and for a fixed number of inputs
# from a fixed seed, so one commit always gets one verdict. Long fuzzing is
# tools/fuzz.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
jobs="$(nproc)"

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON
cmake --build build-asan -j "$jobs"
# libFuzzer targets (clang): replay, then a fixed-seed run of a fixed length.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
cmake --build build-fuzz -j "$jobs" --target qel_fuzzers

# Every run starts with an empty shader cache, as the first run on a new machine
# does: the driver's thread that fills it is then busy while tests run.
shader_cache="$(mktemp -d)"
trap 'rm -rf "$shader_cache"' EXIT
export MESA_SHADER_CACHE_DIR="$shader_cache"

status=0
(cd build && ctest --output-on-failure -j "$jobs" -LE heap_sweep) || status=1
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
   ctest --output-on-failure -j "$jobs" -L 'cpu|heap_sweep') || status=1
(cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz) || status=1
exit $status
