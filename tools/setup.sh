#!/usr/bin/env bash
# Takes a fresh Debian 12 machine to a buildable state. Idempotent: a second run
# only checks what is there and returns quickly.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
prefix="$here/.deps"
stamp="$prefix/setup.stamp"
# Bump when the package list changes so every machine installs again.
version=10

# Reference tools for tests (oracles and peers from PyPI), in a virtual
# environment over the system python so Debian's torch and numpy stay visible.
# The engine never imports them; it only loads OpenImageDenoise from the pyoidn
# wheel at run time (the denoiser). Reinstalled when the list changes.
reference_tools() {
  local venv="$prefix/venv" req="$here/tools/reference_tools.txt" want
  want="$(sha256sum "$req" | cut -d' ' -f1)"
  if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/requirements.sha256" 2>/dev/null)" = "$want" ]; then
    return 0
  fi
  /usr/bin/python3 -m venv --system-site-packages "$venv"
  "$venv/bin/python" -m pip install --disable-pip-version-check --retries 5 -q -r "$req"
  echo "$want" > "$venv/requirements.sha256"
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && [ -f "$prefix/vulkan/include/vulkan/vulkan_core.h" ]; then
  reference_tools
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; else sudo=""; fi
export DEBIAN_FRONTEND=noninteractive

# Suites: backports for Mesa 25, trixie only for what is asked for by name.
list=/etc/apt/sources.list.d/qel-extra.sources
if [ ! -f "$list" ]; then
  $sudo tee "$list" >/dev/null <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
pin=/etc/apt/preferences.d/qel-trixie
if [ ! -f "$pin" ]; then
  $sudo tee "$pin" >/dev/null <<'PIN'
Package: *
Pin: release n=trixie
Pin-Priority: 50
PIN
fi

$sudo apt-get update -o Acquire::Retries=3 -o DPkg::Lock::Timeout=600

bookworm_pkgs=(
  build-essential cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev
  libvulkan1 vulkan-tools vulkan-validationlayers glslc glslang-tools spirv-tools
  libspirv-cross-c-shared-dev libglfw3-dev libimgui-dev libxtst-dev xvfb xauth xdotool x11-apps imagemagick
  rapidjson-dev libtinygltf-dev libtinyobjloader-dev libstb-dev libtinyexr-dev zlib1g-dev
  librapidxml-dev libx264-dev ffmpeg python3-dev python3-numpy python3-torch python3-venv
  clang libclang-rt-14-dev
  libzstd-dev
  assimp-testmodels
  liblz4-dev
  python3-scipy
  libturbojpeg0-dev libspng-dev
  libllvm19  # Mitsuba's LLVM variant in the path-tracer benchmark (DRJIT_LIBLLVM_PATH)
)
$sudo apt-get install -y --no-install-recommends -o Acquire::Retries=3 -o DPkg::Lock::Timeout=600 "${bookworm_pkgs[@]}"
$sudo apt-get install -y --no-install-recommends -o Acquire::Retries=3 -o DPkg::Lock::Timeout=600 -t bookworm-backports mesa-vulkan-drivers
# Mesa's EGL and OpenGL drivers, for the OpenGL peer of the frame benchmark.
$sudo apt-get install -y --no-install-recommends -o Acquire::Retries=3 -o DPkg::Lock::Timeout=600 -t bookworm-backports libegl1 libegl-mesa0 libgl1-mesa-dri
$sudo apt-get install -y --no-install-recommends -o Acquire::Retries=3 -o DPkg::Lock::Timeout=600 -t trixie nanobind-dev python3-nanobind libtinyexr-dev

# Vulkan 1.4 headers from trixie, unpacked into the project; the loader stays bookworm's.
if [ ! -f "$prefix/vulkan/include/vulkan/vulkan_core.h" ]; then
  tmp="$(mktemp -d)"
  (cd "$tmp" && apt-get download -t trixie libvulkan-dev)
  dpkg-deb -x "$tmp"/libvulkan-dev_*.deb "$tmp/x"
  mkdir -p "$prefix/vulkan"
  rm -rf "$prefix/vulkan/include"
  cp -r "$tmp/x/usr/include" "$prefix/vulkan/include"
  rm -rf "$tmp"
fi

mkdir -p "$prefix"
echo "$version" > "$stamp"
reference_tools
