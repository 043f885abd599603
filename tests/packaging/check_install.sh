#!/bin/sh
# check_install.sh <cmake> <consumer source dir> <c++ compiler> <readelf> <major version> <sanitizers> <build dir>:<name suffix>[:<component>]...
# Installs each build into one scratch prefix, checks what landed there and builds
# and runs a consumer against each through its CMake package and its .pc file.
# The name suffix is "" for a Qt 5 build and "6" for a Qt 6 build; a component,
# when given, is the only one installed from that build (Unspecified: all but
# pelcor). Given two builds, the test also checks that they install no file in
# common.
set -eu

[ $# -ge 7 ] || { echo "usage: $0 <cmake> <consumer> <c++> <readelf> <major> <sanitizers> <build>:<suffix>..." >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
cmake=$1 consumer=$2 cxx=$3 readelf=$4 major=$5 sanitizers=$6
shift 6

# A library built with sanitizers needs consumers built the same way.
consumer_flags=
[ -n "$sanitizers" ] && consumer_flags="-fsanitize=$sanitizers"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

fail() { echo "FAIL: $*" >&2; exit 1; }

expected='handler at start: none
handler after KeepFDs: none
handler after AutoRestart: default
version: 4.5.6'

# The auto-restart marker would delay the installation; the consumer must see none.
unset OSTREL_AUTO_RESTARTED

# The Qt major version a build with this suffix uses, and the other one.
qt_of() { [ -z "$1" ] && echo 5 || echo "$1"; }
other_qt_of() { [ "$(qt_of "$1")" = 5 ] && echo 6 || echo 5; }

installs=0
install_build() {
    build=$1 component=$2
    installs=$((installs + 1))
    log=$scratch/install$installs.log
    # Like cmake --install, with the manifest kept out of the build tree.
    "$cmake" -DBUILD_DIR="$build" -DCMAKE_INSTALL_PREFIX="$prefix" -DMANIFEST_DIR="$scratch/manifest$installs" \
        ${component:+-DCMAKE_INSTALL_COMPONENT="$component"} -P "$here/install_privately.cmake" >"$log" 2>&1 \
        || { cat "$log" >&2; fail "install of $build (its output above)"; }
    # Every file the build installs, also one that an earlier build put there.
    sed -n "s|^-- [A-Za-z-]*: $prefix/||p" "$log" | sort -u >"$scratch/files$installs"
}

check_installed_files() {
    build=$1 suffix=$2 component=$3
    # Public headers only, nothing internal.
    headers=$(cd "$prefix/include/Ostrel$suffix" && ls | sort | tr '\n' ' ')
    [ "$headers" = "nolvaaboutdata.h nolvaaboutdata_export.h ostrel.h ostrel_export.h " ] \
        || fail "installed headers in include/Ostrel$suffix are: $headers"

    # Both libraries carry the major version in their SONAME (so that a compatible
    # update replaces the file applications load), and the file it names is installed.
    for name in Ostrel$suffix NolvaAboutData$suffix; do
        lib=$(find "$prefix" -name "lib$name.so" | head -n 1)
        [ -n "$lib" ] || fail "lib$name.so not installed"
        soname=$("$readelf" -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
        [ "$soname" = "lib$name.so.$major" ] || fail "lib$name.so has SONAME '$soname', not lib$name.so.$major"
        [ -e "$(dirname "$lib")/$soname" ] || fail "$soname is not installed next to lib$name.so"
    done

    # The GUI companion lies next to the library, which loads it from there; the
    # library itself needs no GUI library.
    [ -f "$libdir/libOstrelGui$suffix.so.$major" ] \
        || fail "libOstrelGui$suffix.so.$major is not installed next to libOstrel$suffix.so"
    needed=$("$readelf" -d "$libdir/libOstrel$suffix.so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    case "$needed" in
    *Gui* | *X11* | *xcb*) fail "libOstrel$suffix.so needs $needed" ;;
    esac

    # The reporter where the library's search list has it for the prefix /usr, its
    # follow-up program beside it (where pelcor looks for it), and the report schema
    # beside the other shared data (when the reporter is built and installed).
    if [ -z "$component" ] && [ -n "$(find "$build" -path '*/libexec/pelcor' -type f | head -n 1)" ]; then
        [ -x "$prefix/lib/libexec/pelcor" ] || fail "pelcor is not installed as lib/libexec/pelcor"
        [ -x "$prefix/lib/libexec/pelcor-analyse" ] || fail "pelcor-analyse is not installed next to pelcor"
        [ -x "$prefix/lib/libexec/pelcor-followup" ] || fail "pelcor-followup is not installed next to pelcor"
        [ -f "$prefix/share/ostrel/report.schema.json" ] || fail "the report schema is not installed"
        [ -f "$prefix/share/man/man1/pelcor.1" ] || fail "pelcor's manual page is not installed"
        check_pelcor_on_path
        # The core-dump processor beside pelcor (so that the library's search finds
        # it), and its user units naming it by the prefix installed to. A build
        # without it installs neither: units left behind would start a program
        # that is not there.
        units=$prefix/lib/systemd/user
        if grep -qx 'OSTREL_BUILD_COREDUMP_PROCESSOR:BOOL=OFF' "$build/CMakeCache.txt"; then
            [ ! -e "$prefix/lib/libexec/pelcor-coredump-processor" ] && [ ! -e "$units" ] \
                || fail "a build without pelcor-coredump-processor installed it or its units"
            return 0
        fi
        [ -x "$prefix/lib/libexec/pelcor-coredump-processor" ] \
            || fail "pelcor-coredump-processor is not installed next to pelcor"
        [ -f "$units/pelcor-coredump-processor.path" ] || fail "the processor's path unit is not installed"
        grep -qx "ExecStart=$prefix/lib/libexec/pelcor-coredump-processor --scan" \
            "$units/pelcor-coredump-processor.service" \
            || fail "the processor's service does not run $prefix/lib/libexec/pelcor-coredump-processor --scan"
        if command -v systemd-analyze >/dev/null 2>&1; then
            verdict=$(cd "$units" && systemd-analyze verify ./pelcor-coredump-processor.path \
                ./pelcor-coredump-processor.service 2>&1) || fail "systemd-analyze verify: $verdict"
            [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
        fi
    fi
}

# pelcor's commands for people, through the relative link in bin/: the link
# moves with the prefix, pelcor finds pelcor-followup beside its real path (a
# follow-up that cannot be started makes --send-pending exit with 2), and with
# that bin/ on PATH man-db finds the manual page in share/man by itself.
check_pelcor_on_path() {
    link=$prefix/bin/pelcor
    [ -L "$link" ] || fail "bin/pelcor is not installed as a link"
    case $(readlink "$link") in
    /*) fail "bin/pelcor links to the absolute $(readlink "$link")" ;;
    esac
    [ "$(readlink -f "$link")" = "$(readlink -f "$prefix/lib/libexec/pelcor")" ] \
        || fail "bin/pelcor leads to $(readlink -f "$link"), not lib/libexec/pelcor"
    shown=$("$link" --version) || fail "bin/pelcor --version exited with $?"
    case $shown in
    "pelcor (Ostrel) "*) ;;
    *) fail "bin/pelcor --version printed: $shown" ;;
    esac
    home=$scratch/pelcor-home
    env -u SENTRY_DSN XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
        XDG_CONFIG_DIRS="$home/none" ASAN_OPTIONS=detect_leaks=0 \
        "$link" --send-pending 2>"$scratch/send-pending.log" \
        || fail "bin/pelcor --send-pending exited with $?: $(cat "$scratch/send-pending.log")"
    # The hint for a report kept for consent names the command as it can be typed.
    reports=$home/data/ostrel/reports
    mkdir -p "$reports" && chmod 700 "$home/data" "$home/data/ostrel" "$reports"
    for search in "$prefix/bin:$PATH" "$PATH"; do
        echo '{}' >"$reports/20260101-000000-app-1.json"
        rm -f "$reports"/*.pending
        env XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_CONFIG_DIRS="$home/none" \
            XDG_CACHE_HOME="$home/cache" SENTRY_DSN=http://key@127.0.0.1:9/1 PATH="$search" \
            ASAN_OPTIONS=detect_leaks=0 "$link" --followup "$reports/20260101-000000-app-1.json" \
            --platform offscreen 2>"$scratch/followup.log" || fail "pelcor --followup exited with $?"
        [ "$search" = "$PATH" ] && command="$link" || command=pelcor
        grep -qF "send it with \"$command --send-pending\"" "$scratch/followup.log" \
            || fail "with PATH=$search the hint is not \"$command --send-pending\": $(cat "$scratch/followup.log")"
    done
    if man --version 2>/dev/null | grep -q '^man '; then
        page=$(env -u MANPATH PATH="$prefix/bin:/usr/bin:/bin" man -w pelcor) \
            || fail "man -w pelcor finds no page with $prefix/bin on PATH"
        [ "$page" = "$prefix/share/man/man1/pelcor.1" ] || fail "man -w pelcor finds $page"
    else
        echo "SKIP: man-db is not installed; the manual page's lookup through PATH is not checked"
    fi
}

# The program runs against this build's libraries in the prefix and its own Qt.
check_loaded_libraries() {
    program=$1 suffix=$2 library_path=${3:-}
    libs=$(LD_LIBRARY_PATH=$library_path ldd "$program")
    for name in Ostrel$suffix NolvaAboutData$suffix; do
        echo "$libs" | grep -q "lib$name\.so\.$major => $libdir/" \
            || fail "$program does not load lib$name from the prefix: $libs"
    done
    echo "$libs" | grep -q "libQt$(qt_of "$suffix")Core" || fail "$program does not load Qt $(qt_of "$suffix"): $libs"
    if echo "$libs" | grep -q "libQt$(other_qt_of "$suffix")"; then
        fail "$program loads Qt $(other_qt_of "$suffix") too: $libs"
    fi
}

check_consumers() {
    suffix=$1
    package=Ostrel$suffix
    work=$scratch/consumer$suffix
    mkdir -p "$work"

    "$cmake" -S "$consumer" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DOSTREL_PACKAGE="$package" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$consumer_flags" -DCMAKE_BUILD_TYPE=Release >"$work/configure.log" 2>&1 \
        || { cat "$work/configure.log" >&2; fail "consumer configure with find_package($package)"; }
    "$cmake" --build "$work/build" >"$work/build.log" 2>&1 \
        || { cat "$work/build.log" >&2; fail "consumer build with find_package($package)"; }
    output=$("$work/build/consumer") || fail "$package consumer exited with $?"
    [ "$output" = "$expected" ] || fail "$package consumer printed: $output"
    check_loaded_libraries "$work/build/consumer" "$suffix"

    pc=ostrel$suffix
    [ -f "$pkgconfig/$pc.pc" ] || fail "$pc.pc not installed"
    flags=$(PKG_CONFIG_PATH=$pkgconfig pkg-config --cflags --libs "$pc") || fail "pkg-config cannot resolve $pc"
    # Qt's headers insist on position-independent code.
    "$cxx" -std=c++17 -fPIC $consumer_flags "$consumer/main.cpp" -o "$work/consumer-pc" $flags \
        || fail "compiling with: $flags"
    output=$(LD_LIBRARY_PATH=$libdir "$work/consumer-pc") || fail "$pc.pc consumer exited with $?"
    [ "$output" = "$expected" ] || fail "$pc.pc consumer printed: $output"
    check_loaded_libraries "$work/consumer-pc" "$suffix" "$libdir"
}

# Splits <build dir>:<name suffix>[:<component>] into $build, $suffix and $component.
split_build_entry() {
    build=${1%%:*} rest=${1#*:}
    suffix=${rest%%:*} component=
    [ "$rest" = "$suffix" ] || component=${rest#*:}
}

for entry in "$@"; do
    split_build_entry "$entry"
    install_build "$build" "$component"
done
libdir=$(dirname "$(find "$prefix" -name 'libNolvaAboutData*.so' | head -n 1)")
pkgconfig=$(find "$prefix" -type d -name pkgconfig | head -n 1)

if [ $# -gt 1 ]; then
    shared=$(cat "$scratch"/files* | sort | uniq -d)
    [ -z "$shared" ] || fail "files installed by more than one build: $shared"
fi

for entry in "$@"; do
    split_build_entry "$entry"
    check_installed_files "$build" "$suffix" "$component"
    check_consumers "$suffix"
done

echo "installed package works"
