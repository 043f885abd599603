#!/bin/sh
# split_debug.sh <objcopy> <strip> <readelf> <program> <stripped copy> <by build-id> <by path>
# Splits the debug information off a program the way debug packages hold it:
# the copy keeps its symbols but no debug sections, and links to its debug file
# by name. Each directory holds that file: <by build-id> as
# .build-id/xx/yyyy.debug, named by the program's build-id, and <by path> as
# bin/<the copy's name>.debug, as a prefix's debug directory keeps the debug
# file of <prefix>/bin/<name>.
set -eu
objcopy=$1 strip=$2 readelf=$3 program=$4 stripped=$5 byBuildId=$6 byPath=$7

id=$(LC_ALL=C "$readelf" -n "$program" | sed -n 's/^ *Build ID: *\([0-9a-f]*\) *$/\1/p')
if [ ${#id} -lt 4 ]; then
    echo "split_debug.sh: $program has no build-id" >&2
    exit 1
fi
rest=${id#??}
head=${id%"$rest"}
rm -rf "$byBuildId" "$byPath"
mkdir -p "$byBuildId/.build-id/$head" "$byPath/bin"
debugFile="$byPath/bin/$(basename "$stripped").debug"
"$objcopy" --only-keep-debug "$program" "$debugFile"
cp "$debugFile" "$byBuildId/.build-id/$head/$rest.debug"
"$strip" --strip-debug -o "$stripped" "$program"
"$objcopy" --add-gnu-debuglink="$debugFile" "$stripped"
