#!/bin/sh
# The tool as installed: `cmake --install` puts the worker and its DICOM module
# in libexec/quorvel/, where the installed tool finds them, also after the
# whole tree was moved.
#   check_installed_tool.sh CMAKE BUILD_DIR WORK_DIR
set -eu
cmake=$1 build=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/quorvel libexec/quorvel/quorvel-worker libexec/quorvel/quorvel-dicom.so; do
  [ -f "$work/prefix/$f" ] || { echo "not installed: $f" >&2; exit 1; }
done
mv "$work/prefix" "$work/moved"
tool=$work/moved/bin/quorvel
"$tool" phantom "$work/x.dcm" >/dev/null
"$tool" phantom "$work/x.png" >/dev/null
out=$("$tool" crop --format csv "$work/x.dcm" "$work/x.png" 2>"$work/err") || { cat "$work/err" >&2; exit 1; }
echo "$out"
[ "$(printf '%s\n' "$out" | grep -c ',ok,')" -eq 2 ] || { echo "the installed tool did not read both files" >&2; exit 1; }
rm -rf "$work"
