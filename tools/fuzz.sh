#!/usr/bin/env bash
# Long fuzzing, apart from the test command: every fuzz target, or those
# named, runs for the given minutes (default 10), two at a time, starting from
# its seeds and regression inputs.
#
#   tools/fuzz.sh [minutes] [target...]     e.g. tools/fuzz.sh 10 image_decoder
#
# Whatever a target finds (crash, leak, timeout, out-of-memory input) is copied
# into tests/fuzz/regressions/<target>/, which every build replays from then
# on: mend the fault and commit the input with the mend. Logs and the grown
# corpora stay in build-fuzz/long/<target>/. Exits 1 when anything was found.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

minutes="${1:-10}"
shift $(($# > 0 ? 1 : 0))
only=" $* "
parallel="${QEL_FUZZ_PARALLEL:-2}"
build="$root/build-fuzz"
case "$minutes" in '' | *[!0-9]*) echo "usage: tools/fuzz.sh [minutes] [target...]" >&2; exit 2 ;; esac

targets=()
for source in tests/fuzz/*_fuzzer.cpp; do
  name="$(basename "$source" _fuzzer.cpp)"
  if [ "$only" = "  " ] || [[ "$only" == *" $name "* ]]; then targets+=("$name"); fi
done
for name in $only; do
  if [ ! -f "tests/fuzz/${name}_fuzzer.cpp" ]; then
    echo "no fuzz target named '$name'; there are: $(ls tests/fuzz/*_fuzzer.cpp | xargs -n1 basename | sed 's/_fuzzer.cpp//' | tr '\n' ' ')" >&2
    exit 2
  fi
done

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "${QEL_BUILD_JOBS:-$(nproc)}" --target "${targets[@]/%/_fuzzer}"

# Long runs search from a new seed each time, unlike CI's fixed replay; the
# seed is printed so that a run can be repeated (QEL_FUZZ_SEED=N).
seed="${QEL_FUZZ_SEED:-$(od -An -N4 -tu4 /dev/urandom | tr -d ' ')}"
echo "fuzzing with -seed=$seed"

run_target() {
  local name="$1" out="$build/long/$1" start="$SECONDS"
  rm -rf "$out"
  mkdir -p "$out/corpus" "$out/finds"
  local inputs=("tests/fuzz/corpus/$name")
  if [ -d "tests/fuzz/regressions/$name" ]; then inputs+=("tests/fuzz/regressions/$name"); fi
  # New inputs go to the first folder, a scratch one; the seeds stay as they are.
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/tests/fuzz/${name}_fuzzer" -seed="$seed" -max_total_time=$((minutes * 60)) -timeout=60 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$out/finds/" "$out/corpus" "${inputs[@]}" >"$out/log.txt" 2>&1 || true
  local found=0 find
  for find in "$out"/finds/*; do
    [ -f "$find" ] || continue
    mkdir -p "tests/fuzz/regressions/$name"
    cp "$find" "tests/fuzz/regressions/$name/regression_$(basename "$find")"
    found=$((found + 1))
  done
  echo "$found" >"$out/found"
  local runs took=$(((SECONDS - start + 30) / 60))
  runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/log.txt" | grep -o '[0-9]*$' || echo '?')"
  if [ "$found" -gt 0 ]; then
    echo "$name: $took min, $runs inputs, FOUND $found (copied into tests/fuzz/regressions/$name/, log $out/log.txt)"
  else
    echo "$name: $took min, $runs inputs, nothing found"
  fi
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  run_target "$name" &
done
wait

total=0
for name in "${targets[@]}"; do total=$((total + $(cat "$build/long/$name/found" 2>/dev/null || echo 1))); done
if [ "$total" -gt 0 ]; then
  echo "$total new regression inputs in tests/fuzz/regressions/: mend what they show" >&2
  exit 1
fi
