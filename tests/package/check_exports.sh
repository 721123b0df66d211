#!/bin/sh
# Checks the dynamic symbol table, SONAME and file name of libquorvel.
# usage: check_exports.sh LIBRARY NM READELF VERSION MAJOR
set -eu
lib=$1
nm=${2:-nm}
readelf=${3:-readelf}
version=$4
major=$5
[ -n "$nm" ] || nm=nm
[ -n "$readelf" ] || readelf=readelf
status=0

name=$(basename "$lib")
if [ "$name" != "libquorvel.so.$version" ]; then
  echo "library file is $name, expected libquorvel.so.$version"
  status=1
fi

soname=$("$readelf" -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\].*/\1/p')
if [ "$soname" != "libquorvel.so.$major" ]; then
  echo "SONAME is '$soname', expected libquorvel.so.$major"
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
