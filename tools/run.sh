#!/usr/bin/env bash
# Sets up the machine, builds the engine and runs the main job: the core demo,
# then a Python program that authors a scene with qel_py_sdk and writes it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
./build/examples/core_demo
out="${1:-build/example_scene}"
PYTHONPATH=build/python /usr/bin/python3 examples/author_scene.py "$out"
