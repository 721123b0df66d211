#!/bin/sh
# The installed-package checks.
#   check_install.sh install      PREFIX BUILD_DIR CONFIG CMAKE LIBDIR INCLUDEDIR VERSION MAJOR
#   check_install.sh find_package PREFIX HOST_SOURCE WORK_DIR CC CFLAGS LDFLAGS CMAKE GENERATOR
#   check_install.sh pkg_config   PREFIX HOST_SOURCE WORK_DIR CC CFLAGS LDFLAGS PKG_CONFIG LIBDIR
# Exits 77 (skipped) when a tool it needs is missing.
set -eu
mode=$1
prefix=$2
shift 2

fail() {
  echo "$*" >&2
  exit 1
}

# The host prints the field it drew and the rectangle found; each border must
# lie within 4 pixels of the blade edge it drew, and be even.
check_host_output() {
  echo "$1"
  printf '%s\n' "$1" | awk -F'[ =]+' '
    /^field:/ { for (i = 0; i < 4; ++i) f[i] = $(3 + 2 * i); nf = 1 }
    /^crop:/  { for (i = 0; i < 4; ++i) c[i] = $(3 + 2 * i); nc = 1 }
    END {
      if (!nf || !nc) { print "the host printed no field or no crop line"; exit 1 }
      split("left right top bottom", name, " ")
      for (i = 0; i < 4; ++i) {
        d = c[i] - f[i]
        if (d < 0) d = -d
        if (d > 4 || c[i] % 2 != 0) { printf "%s border %s, drawn at %s\n", name[i + 1], c[i], f[i]; bad = 1 }
      }
      exit bad
    }'
}

# The host must have loaded the library from the installed tree.
check_loaded_from_prefix() {
  loaded=$(ldd "$1" | grep libquorvel) || fail "$1 does not load libquorvel"
  case "$loaded" in
    *"$prefix"/*) ;;
    *) fail "$1 loads libquorvel from outside $prefix: $loaded" ;;
  esac
}

case "$mode" in
install)
  build=$1 config=$2 cmake=$3 libdir=$4 includedir=$5 version=$6 major=$7
  rm -rf "$prefix"
  if [ -n "$config" ]; then
    "$cmake" --install "$build" --prefix "$prefix" --config "$config"
  else
    "$cmake" --install "$build" --prefix "$prefix"
  fi
  for f in "$libdir/libquorvel.so.$version" "$includedir/quorvel.h" "$libdir/cmake/Quorvel/QuorvelConfig.cmake" \
           "$libdir/cmake/Quorvel/QuorvelConfigVersion.cmake" "$libdir/pkgconfig/quorvel.pc"; do
    [ -f "$prefix/$f" ] || fail "not installed: $f"
  done
  [ "$(readlink "$prefix/$libdir/libquorvel.so.$major")" = "libquorvel.so.$version" ] ||
    fail "libquorvel.so.$major is not a link to libquorvel.so.$version"
  [ "$(readlink "$prefix/$libdir/libquorvel.so")" = "libquorvel.so.$major" ] || fail "libquorvel.so is not a link to libquorvel.so.$major"
  [ "$(ls "$prefix/$includedir")" = quorvel.h ] || fail "headers beyond quorvel.h installed: $(ls "$prefix/$includedir")"
  ;;

find_package)
  source=$1 work=$2 cc=$3 cflags=$4 ldflags=$5 cmake=$6 generator=$7
  rm -rf "$work"
  "$cmake" -S "$source" -B "$work" -G "$generator" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
  found=$(sed -n 's/^Quorvel_DIR:PATH=//p' "$work/CMakeCache.txt")
  case "$found" in
    "$prefix"/*) ;;
    *) fail "find_package(Quorvel) found '$found', not the tree in $prefix" ;;
  esac
  "$cmake" --build "$work"
  check_loaded_from_prefix "$work/quorvel_c_host"
  check_host_output "$("$work/quorvel_c_host")"
  ;;

pkg_config)
  source=$1 work=$2 cc=$3 cflags=$4 ldflags=$5 pkgconfig=$6 libdir=$7
  if [ -z "$pkgconfig" ] || ! command -v "$pkgconfig" >/dev/null 2>&1; then
    echo "pkg-config not found: install pkg-config"
    exit 77
  fi
  rm -rf "$work"
  mkdir -p "$work"
  # Only the installed tree's .pc files are visible.
  flags=$(unset PKG_CONFIG_PATH; PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" "$pkgconfig" --cflags --libs quorvel)
  echo "pkg-config --cflags --libs quorvel: $flags"
  case "$flags" in
    *"-I$prefix/"*"-L$prefix/"* | *"-L$prefix/"*"-I$prefix/"*) ;;
    *) fail "pkg-config does not point into $prefix" ;;
  esac
  # shellcheck disable=SC2086 # the flags are lists of words
  "$cc" $cflags "$source/main.c" $flags $ldflags -o "$work/quorvel_c_host"
  LD_LIBRARY_PATH="$prefix/$libdir${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  export LD_LIBRARY_PATH
  check_loaded_from_prefix "$work/quorvel_c_host"
  check_host_output "$("$work/quorvel_c_host")"
  ;;

*)
  fail "unknown mode $mode"
  ;;
esac
