#!/usr/bin/env bash
# Builds Quorvel.dll for 64-bit and 32-bit Windows with Debian's MinGW-w64 cross
# compilers and checks it as a Windows host sees it: the export table, imports
# and version resource of both DLLs, the 32-bit export's calling convention, and,
# under Wine, a C host that loads the DLL and must print exactly what the same
# host prints on Linux with libquorvel.so, the same host on the generated golden
# set (images written on Linux from tests/golden/generated.txt, each output
# compared with its golden value), the tone tables as the Windows C runtime
# computes them against Linux's, and the module frame's life.
# Installs what is missing first (as root, with apt-get). Builds into build/win64,
# build/win32 and build/win-native; ends with the line "N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

passed=0
failed=0
pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }
# check NAME COMMAND...: runs the command, its output shown, counts the result
# and returns it.
check() {
  local name=$1
  shift
  if "$@"; then pass "$name"; else fail "$name"; return 1; fi
}
finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
apt_install() {
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

# ---- packages ---------------------------------------------------------------
packages=(cmake make gcc g++ python3 g++-mingw-w64-x86-64 g++-mingw-w64-i686 binutils-mingw-w64 wine wine64)
missing=()
for p in "${packages[@]}"; do installed "$p" || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "test-windows: installing ${missing[*]}"
    if ! { apt-get update -qq && apt_install "${missing[@]}"; }; then fail "installing ${missing[*]}"; fi
  else
    fail "missing packages ${missing[*]} (install them as root: apt-get install ${missing[*]})"
  fi
  [ "$failed" -eq 0 ] || finish
fi

# Debian's 32-bit Wine needs the i386 architecture; without it the 32-bit DLL is
# still built and inspected, only not run.
wine32_skipped=""
if ! installed wine32:i386; then
  if [ "$(id -u)" -ne 0 ]; then
    wine32_skipped="wine32:i386 is not installed and this is not root"
  else
    echo "test-windows: installing wine32:i386"
    if ! { dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386; } ||
       ! apt-get update -qq || ! apt_install wine32:i386; then
      wine32_skipped="wine32:i386 could not be installed from the configured apt sources"
    fi
  fi
fi

export WINEDEBUG=-all
# No Mono or Gecko: the hosts here are plain console programs.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY

host_flags=(-std=c99 -O2 -Wall -Wextra -Wpedantic -Werror)
host_source=$root/tests/windows/win_host.c
tables_source=$root/tests/windows/tone_tables_dump.cpp
tables_flags=(-std=c++17 -O2 -Wall -Wextra -Werror -I"$root/src" -DQUORVEL_STATIC)
configure_flags=(-DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=OFF -DQUORVEL_BUILD_TOOLS=OFF
                 -DQUORVEL_BUILD_PYTHON=OFF -DQUORVEL_INSTALL=OFF)

# ---- the Linux reference ------------------------------------------------------
native=$root/build/win-native
golden=$native/golden
build_native() {
  rm -f "$native/win_host" "$native/results.txt" "$native/tone_tables_dump" "$native/tone_tables.txt" \
    "$native/golden_images"
  cmake -S . -B "$native" "${configure_flags[@]}" >/dev/null &&
    cmake --build "$native" -j "$jobs" --target quorvel >/dev/null &&
    gcc "${host_flags[@]}" "$host_source" -o "$native/win_host" -ldl &&
    g++ "${tables_flags[@]}" "$tables_source" "$native/src/libquorvel_core.a" -o "$native/tone_tables_dump" &&
    g++ -std=c++17 -O2 -ffp-contract=off -Wall -Wextra -Werror -I"$root/tests/differential" -I"$root/tools" \
      tests/differential/golden_images.cpp tests/differential/scenes.cpp tools/phantom/phantom.cpp \
      -o "$native/golden_images"
}
run_native() {
  "$native/win_host" "$native/src/libquorvel.so" >"$native/results.txt" && [ -s "$native/results.txt" ] &&
    "$native/tone_tables_dump" >"$native/tone_tables.txt"
}
# The generated golden set as raw images (about 95 MB), and the Linux library on it.
golden_native() {
  rm -rf "$golden" && mkdir -p "$golden" &&
    "$native/golden_images" tests/golden/generated.txt "$golden" &&
    "$native/win_host" "$native/src/libquorvel.so" --golden "$golden" >"$native/golden.txt" &&
    tail -1 "$native/golden.txt"
}
check "Linux build of the library and the test programs" build_native && check "Linux host run" run_native &&
  check "Linux host on the generated golden set" golden_native

# ---- the two DLLs -------------------------------------------------------------
build_dll() { # DIR TRIPLE
  rm -f "$1/Quorvel.dll" "$1/QuorvelFrameProbe.dll" "$1/win_host.exe" "$1/results.txt" \
    "$1/tone_tables_dump.exe" "$1/tone_tables.txt"
  cmake -S . -B "$1" --toolchain "$root/cmake/mingw-w64-${2%%-*}.cmake" "${configure_flags[@]}" >/dev/null &&
    cmake --build "$1" -j "$jobs" --target quorvel quorvel_frame_probe >/dev/null &&
    cp "$1/src/Quorvel.dll" "$1/src/QuorvelFrameProbe.dll" "$1/" &&
    "$2-gcc" "${host_flags[@]}" -static "$host_source" -o "$1/win_host.exe" &&
    "$2-g++" "${tables_flags[@]}" -static "$tables_source" "$1/src/libquorvel_core.a" -o "$1/tone_tables_dump.exe"
}

# The caller removes the arguments: AutoCropDect returns with a plain ret, never
# with "ret $n" as a callee-cleans function would.
is_cdecl() { # DLL
  local rets
  rets=$(i686-w64-mingw32-objdump -d --disassemble=_AutoCropDect "$1" | grep -E $'\tret' || true)
  echo "${rets:-no function _AutoCropDect with a ret in the DLL}" | sed 's/^/  /'
  [ -n "$rets" ] && ! grep -q 'ret *\$' <<<"$rets"
}

boot_prefix() { # PREFIX ARCH: a first boot can take a minute
  [ -f "$1/system.reg" ] || WINEPREFIX=$1 WINEARCH=$2 timeout 600 wineboot -i >/dev/null 2>&1
  WINEPREFIX=$1 timeout 120 wineserver -w
  [ -f "$1/system.reg" ]
}

same_as_linux() { # DIR PROGRAM OUTPUT
  (cd "$1" && WINEPREFIX=$1/wineprefix timeout 600 wine "./$2" >"$3") || return 1
  if cmp -s "$native/$3" "$1/$3"; then return 0; fi
  diff "$native/$3" "$1/$3" | head -40
  return 1
}

golden_wine() { # DIR
  (cd "$1" && WINEPREFIX=$1/wineprefix timeout 600 wine ./win_host.exe --golden ../win-native/golden >golden.txt) &&
    tail -1 "$1/golden.txt"
}

frame_life() { # DIR
  (cd "$1" && WINEPREFIX=$1/wineprefix timeout 120 wine ./win_host.exe --frame-probe)
}

for target in win64:x86_64-w64-mingw32:win64 win32:i686-w64-mingw32:win32; do
  IFS=: read -r name triple winearch <<<"$target"
  dir=$root/build/$name
  arch=${triple%%-*}
  if ! check "$name: build of Quorvel.dll and the test programs" build_dll "$dir" "$triple"; then continue; fi
  version=$(sed -n 's/^#define QUORVEL_VERSION_STRING "\(.*\)"$/\1/p' "$dir/include/quorvel.h")
  check "$name: exports, imports and version resource" python3 tests/windows/check_pe.py "$dir/Quorvel.dll" "$arch" "$version"
  [ "$arch" = i686 ] && check "$name: AutoCropDect is cdecl" is_cdecl "$dir/Quorvel.dll"

  if [ "$arch" = i686 ] && [ -n "$wine32_skipped" ]; then
    echo "SKIP: $name under Wine: $wine32_skipped"
    continue
  fi
  if ! check "$name: Wine prefix" boot_prefix "$dir/wineprefix" "$winearch"; then continue; fi
  if [ -s "$native/results.txt" ]; then
    check "$name: outputs under Wine identical to Linux" same_as_linux "$dir" win_host.exe results.txt
    check "$name: tone tables identical to Linux" same_as_linux "$dir" tone_tables_dump.exe tone_tables.txt
  fi
  if [ -s "$golden/manifest.txt" ]; then
    check "$name: generated golden set under Wine" golden_wine "$dir"
  fi
  check "$name: module frame constructed, initialised once and destroyed" frame_life "$dir"
done

finish
