#!/bin/sh
# split_debug.sh <objcopy> <strip> <readelf> <program> <stripped copy> <debug directory>
# Splits the debug information off a program the way a distribution's or a
# Flatpak application's debug package holds it: the copy keeps its symbols but
# no debug sections, and the directory holds the rest as
# .build-id/xx/yyyy.debug, named by the program's build-id.
set -eu
objcopy=$1 strip=$2 readelf=$3 program=$4 stripped=$5 directory=$6

id=$(LC_ALL=C "$readelf" -n "$program" | sed -n 's/^ *Build ID: *\([0-9a-f]*\) *$/\1/p')
if [ ${#id} -lt 4 ]; then
    echo "split_debug.sh: $program has no build-id" >&2
    exit 1
fi
rest=${id#??}
head=${id%"$rest"}
rm -rf "$directory"
mkdir -p "$directory/.build-id/$head"
"$objcopy" --only-keep-debug "$program" "$directory/.build-id/$head/$rest.debug"
"$strip" --strip-debug -o "$stripped" "$program"
