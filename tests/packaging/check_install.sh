#!/bin/sh
# check_install.sh <cmake> <build dir> <consumer source dir> <c++ compiler> <readelf> <major version> [sanitizers]
# Installs the build into a scratch prefix, checks what landed there and builds
# and runs a consumer against it through the CMake package and through ostrel.pc.
set -eu

cmake=$1 build=$2 consumer=$3 cxx=$4 readelf=$5 major=$6 sanitizers=${7:-}

# A library built with sanitizers needs consumers built the same way.
consumer_flags=
[ -n "$sanitizers" ] && consumer_flags="-fsanitize=$sanitizers"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$scratch/install.log" || { cat "$scratch/install.log" >&2; fail "install"; }

# Public headers only, nothing internal.
headers=$(cd "$prefix/include/Ostrel" && ls | sort | tr '\n' ' ')
[ "$headers" = "nolvaaboutdata.h nolvaaboutdata_export.h ostrel.h ostrel_export.h " ] \
    || fail "installed headers are: $headers"

# Both libraries carry the major version in their SONAME (so that a compatible
# update replaces the file applications load), and the file it names is installed.
for name in Ostrel NolvaAboutData; do
    lib=$(find "$prefix" -name "lib$name.so" | head -n 1)
    [ -n "$lib" ] || fail "lib$name.so not installed"
    soname=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "lib$name.so.$major" ] || fail "lib$name.so has SONAME '$soname', not lib$name.so.$major"
    [ -e "$(dirname "$lib")/$soname" ] || fail "$soname is not installed next to lib$name.so"
done
libdir=$(dirname "$(find "$prefix" -name libOstrel.so | head -n 1)")

# The reporter where the library's search list has it for the prefix /usr, its
# follow-up program beside it (where pelcor looks for it), and the report schema
# beside the other shared data (when the reporter is built).
if [ -n "$(find "$build" -path '*/libexec/pelcor' -type f | head -n 1)" ]; then
    [ -x "$prefix/lib/libexec/pelcor" ] || fail "pelcor is not installed as lib/libexec/pelcor"
    [ -x "$prefix/lib/libexec/pelcor-followup" ] || fail "pelcor-followup is not installed next to pelcor"
    [ -f "$prefix/share/ostrel/report.schema.json" ] || fail "the report schema is not installed"
fi

# The GUI companion lies next to the library, which loads it from there; the
# library itself needs no GUI library.
[ -f "$libdir/libOstrelGui.so.$major" ] || fail "libOstrelGui.so.$major is not installed next to libOstrel.so"
needed=$("$readelf" -d "$libdir/libOstrel.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
case "$needed" in
*Gui* | *X11* | *xcb*) fail "libOstrel.so needs $needed" ;;
esac

expected='handler at start: none
handler after KeepFDs: none
handler after AutoRestart: default
version: 4.5.6'

# The auto-restart marker would delay the installation; the consumer must see none.
unset OSTREL_AUTO_RESTARTED

"$cmake" -S "$consumer" -B "$scratch/consumer-build" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$consumer_flags" -DCMAKE_BUILD_TYPE=Release >"$scratch/configure.log" 2>&1 \
    || { cat "$scratch/configure.log" >&2; fail "consumer configure"; }
"$cmake" --build "$scratch/consumer-build" >"$scratch/build.log" 2>&1 \
    || { cat "$scratch/build.log" >&2; fail "consumer build"; }
output=$("$scratch/consumer-build/consumer") || fail "consumer exited with $?"
[ "$output" = "$expected" ] || fail "consumer printed: $output"
# It runs against the installed library, not the build tree's.
ldd "$scratch/consumer-build/consumer" | grep -q "libOstrel.so.* => $libdir/" \
    || fail "consumer does not load libOstrel from the prefix: $(ldd "$scratch/consumer-build/consumer")"

PKG_CONFIG_PATH=$(find "$prefix" -type d -name pkgconfig | head -n 1)
export PKG_CONFIG_PATH
[ -f "$PKG_CONFIG_PATH/ostrel.pc" ] || fail "ostrel.pc not installed"
flags=$(pkg-config --cflags --libs ostrel) || fail "pkg-config cannot resolve ostrel"
# Qt's headers insist on position-independent code.
"$cxx" -std=c++17 -fPIC $consumer_flags "$consumer/main.cpp" -o "$scratch/consumer-pc" $flags \
    || fail "compiling with: $flags"
output=$(LD_LIBRARY_PATH=$libdir "$scratch/consumer-pc") || fail "pkg-config consumer exited with $?"
[ "$output" = "$expected" ] || fail "pkg-config consumer printed: $output"

echo "installed package works"
