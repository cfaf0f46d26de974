#!/usr/bin/env bash
# Sets up the machine, builds the engine and runs the main job: the core demo,
# a Python program that authors a scene with qel_py_sdk and writes it, then the
# render demo, which renders an authored scene through qel_py_renderer on our
# host CUDA driver and writes its frames as PNG.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash tools/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)"
./build/examples/core_demo
out="${1:-build/example_scene}"
PYTHONPATH=build/python /usr/bin/python3 examples/author_scene.py "$out"
frames="${2:-build/demo_frames}"
QEL_HOST_CUDA_LIBRARY="$root/build/host_cuda/libcuda.so.1" LD_LIBRARY_PATH="$root/build/host_cuda${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
  PYTHONPATH=build/python /usr/bin/python3 examples/render_demo.py "$frames"
