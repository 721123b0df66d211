#!/bin/sh
# Checks the dynamic symbol table, SONAME and file name of libquorvel.
# usage: check_exports.sh LIBRARY [NM] [READELF]
set -eu
lib=$1
nm=${2:-nm}
readelf=${3:-readelf}
[ -n "$nm" ] || nm=nm
[ -n "$readelf" ] || readelf=readelf
status=0

name=$(basename "$lib")
if [ "$name" != libquorvel.so.1.0.0.2 ]; then
  echo "library file is $name, expected libquorvel.so.1.0.0.2"
  status=1
fi

soname=$("$readelf" -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
if [ "$soname" != libquorvel.so.1 ]; then
  echo "SONAME is '$soname', expected libquorvel.so.1"
  status=1
fi

# Every defined dynamic symbol, with its type: only the one function may be there.
defined=$("$nm" -D --defined-only "$lib" | awk '{ print $2, $3 }' | sort -u)
if [ "$defined" != "T AutoCropDect" ]; then
  echo "defined dynamic symbols, expected only 'T AutoCropDect':"
  echo "$defined"
  status=1
fi
exit $status
