#!/bin/sh
# Compiles a translation unit that includes quorvel.h twice and binds
# AutoCropDect to a pointer of its exact type, as C and as C++.
# usage: check_header.sh CC CXX INCLUDE_DIR WORK_DIR
set -eu
cc=$1
cxx=$2
include=$3
work=$4
rm -rf "$work"
mkdir -p "$work"

cat >"$work/use.c" <<'SRC'
#include "quorvel.h"
#include "quorvel.h"

typedef void (QUORVEL_CALL *Entry)(const uint16_t *, int32_t, int32_t, int32_t *, int32_t *,
                                   int32_t *, int32_t *, int32_t);
static const char version[] = QUORVEL_VERSION_STRING;

int main(void)
{
    Entry entry = AutoCropDect;
    return entry == 0 || version[0] != '1';
}
SRC
cp "$work/use.c" "$work/use.cpp"

status=0
for std in c89 c99 c11; do
  if ! "$cc" -std=$std -Wall -Wextra -pedantic -Werror -Wstrict-prototypes -I"$include" \
       -c "$work/use.c" -o "$work/use-$std.o"; then
    echo "quorvel.h does not compile as $std"
    status=1
  fi
done
for std in c++98 c++11 c++17; do
  if ! "$cxx" -std=$std -Wall -Wextra -pedantic -Werror -I"$include" \
       -c "$work/use.cpp" -o "$work/use-$std.o"; then
    echo "quorvel.h does not compile as $std"
    status=1
  fi
done
exit $status
