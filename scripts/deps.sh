#!/usr/bin/env bash
# Installs the Debian packages that building and testing Quorvel needs, when run
# as root; otherwise names the missing ones and the command that installs them.
# The bare library needs only a C++17 compiler and CMake; the rest is for the
# tool, the tests, the benchmarks, the fuzz targets (clang), the Windows build
# and the review page's browser test.
set -euo pipefail

packages=(
  cmake g++ make pkg-config clang clang-format libclang-rt-14-dev
  libgtest-dev libbenchmark-dev valgrind
  libgdcm-dev libgdcm-tools dcmtk dicom3tools orthanc orthanc-dev libpng-dev libtiff-dev zlib1g-dev nlohmann-json3-dev libcli11-dev
  g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64 wine wine64
  python3 python3-dev
  chromium
  python3-numpy python3-pytest python3-setuptools python3-wheel python3-pip python3-build python3-venv
  python3-pydicom python3-pandas python3-dask python3-distributed python3-tqdm
)
# The review page's browser test drives Chromium from Node.js (npm ci installs
# its driver). A Node.js from elsewhere that already provides node and npm is
# kept: Debian's npm package would conflict with it.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "deps: missing packages: ${missing[*]}" >&2
  echo "deps: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
