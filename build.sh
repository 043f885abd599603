#!/usr/bin/env bash
# Builds Ostrel and installs what the build needs.
#   ./build.sh          build the library, faultdemo and pelcor (Qt 5)
#   ./build.sh qt6      the same against Qt 6
#   ./build.sh test     build with the tests, then run the whole test suite: Qt 5,
#                       Qt 5 under the sanitizers, Qt 6
#   ./build.sh demo     build, then walk through a guided crash demo
#   ./build.sh bench    build with the tests and benchmarks, then run the benchmark
#                       program (start-up figures for the Qt 5 and the Qt 6 build
#                       side by side)
#   ./build.sh fuzz [seconds]   run every fuzz target for the given time
#   ./build.sh format   apply .clang-format to every C++ source file
set -euo pipefail
cd "$(dirname "$0")"

# What the library, faultdemo and pelcor need, for either Qt.
BUILD_PACKAGES=(
    cmake g++ make pkg-config
    qtbase5-dev libqt5x11extras5-dev libx11-dev
    qt6-base-dev
    qttools5-dev-tools qt6-l10n-tools
    libdw-dev libdebuginfod-dev
    libzstd-dev liblz4-dev liblzma-dev
)
# What the tests, the benchmarks and the fuzz targets need besides.
TEST_PACKAGES=(
    xvfb xauth gdb valgrind util-linux strace
    clang libclang-rt-14-dev
    libcap2-bin procps
    openssl
    elfutils python3-jsonschema groff-base zlib1g-dev debuginfod
    libc6-dbg binutils
    xdotool x11-utils imagemagick
    dbus-daemon
    attr systemd
    libseccomp-dev bubblewrap
)
# What the guided demo runs besides: gdb for the sample reporter's backtrace,
# python3 to parse the JSON report.
DEMO_PACKAGES=(gdb python3)
BUILD_DIR=${OSTREL_BUILD_DIR:-build}
QT6_BUILD_DIR=${OSTREL_QT6_BUILD_DIR:-build-qt6}
JOBS=$(nproc 2>/dev/null || echo 2)

log() { printf '==> %s\n' "$*"; }

# install_missing_packages <package>...
install_missing_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    log "Installing ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Node's packages the tests need, each pinned by its lock file. Node and npm come
# from Debian unless the machine has them already (a Node of another origin
# brings its own npm, which Debian's npm package would conflict with).
NODE_PACKAGE_DIRS=(tools/spotlight tools/sentry-cli)

install_node_packages() {
    if ! command -v npm >/dev/null; then
        local sudo=()
        [ "$(id -u)" -ne 0 ] && sudo=(sudo)
        log "Installing nodejs npm"
        "${sudo[@]}" apt-get update -q
        "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm
    fi
    local dir
    for dir in "${NODE_PACKAGE_DIRS[@]}"; do
        [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ] && continue
        log "Installing Node packages in $dir"
        (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    done
}

# A plain build leaves out the tests and the benchmarks. The commands that run
# them name both again, since they share build directories with plain builds.
LEAN_OPTIONS=(-DBUILD_TESTING=OFF -DOSTREL_BUILD_BENCHMARKS=OFF)
TEST_OPTIONS=(-DBUILD_TESTING=ON)

configure_and_build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WARNINGS_AS_ERRORS=ON "$@" >/dev/null &&
        cmake --build "$dir" -j "$JOBS"
}

run_tests() {
    local dir=$1
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300
}

# The Qt 6 build, whose packaging tests also install the Qt 5 build in
# $BUILD_DIR beside it. The benchmark program and the restart guard's minute of
# real time (OSTREL_TEST_REAL_TIME) are the Qt 5 build's; left out here and in
# the sanitizer build, they only cost the suites' time.
configure_and_build_qt6_beside_qt5() {
    configure_and_build "$QT6_BUILD_DIR" -DOSTREL_QT_MAJOR_VERSION=6 "${TEST_OPTIONS[@]}" -DOSTREL_BUILD_BENCHMARKS=OFF \
        -DOSTREL_TEST_REAL_TIME=OFF -DOSTREL_PACKAGING_PEER_BUILD_DIR="$(cd "$BUILD_DIR" && pwd)"
}

# The sanitizer build: clang with AddressSanitizer and UndefinedBehaviorSanitizer,
# which also builds the fuzz targets.
SANITIZER_BUILD_DIR=${OSTREL_SANITIZER_BUILD_DIR:-build-asan}
FUZZ_TARGETS=(coreconfig metadata socket corefile)

configure_sanitized() {
    cmake -S . -B "$SANITIZER_BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WARNINGS_AS_ERRORS=ON \
        -DCMAKE_CXX_COMPILER=clang++ -DOSTREL_SANITIZERS=address,undefined -DOSTREL_BUILD_FUZZERS=ON \
        "${TEST_OPTIONS[@]}" -DOSTREL_BUILD_BENCHMARKS=OFF -DOSTREL_TEST_REAL_TIME=OFF >/dev/null
}

# export_sanitizer_options, shared with tools/stress-suite.
source tools/sanitizer-options.sh

# A report from a child that its test did not look at still reaches the log
# (the crash sandbox prints it): none may be there.
check_no_sanitizer_reports() {
    local testlog="$1/Testing/Temporary/LastTest.log"
    if grep -nE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$testlog"; then
        log "Sanitizer reports in $testlog"
        return 1
    fi
}

# The three suites of "./build.sh test". Each runs even when an earlier one
# failed; run_suite keeps a line for the summary at the end, and a suite says
# in $suite_failure what failed (the build, the tests, sanitizer reports).
SUITE_RESULTS=()
SUITES_FAILED=0
run_suite() {
    local name=$1 started=$SECONDS result
    shift
    log "$name"
    suite_failure=
    if "$@"; then
        result=passed
    else
        result="FAILED (${suite_failure:-see above})"
        SUITES_FAILED=1
    fi
    SUITE_RESULTS+=("$(printf '%-44s %s, %d s' "$name" "$result" $((SECONDS - started)))")
}

suite_qt5() {
    configure_and_build "$BUILD_DIR" "${TEST_OPTIONS[@]}" -DOSTREL_BUILD_BENCHMARKS=ON || { suite_failure=build; return 1; }
    run_tests "$BUILD_DIR" || { suite_failure=tests; return 1; }
}

suite_sanitized() {
    { configure_sanitized && cmake --build "$SANITIZER_BUILD_DIR" -j "$JOBS"; } ||
        { suite_failure=build; return 1; }
    local status=0
    (export_sanitizer_options && run_tests "$SANITIZER_BUILD_DIR") || { suite_failure=tests; status=1; }
    check_no_sanitizer_reports "$SANITIZER_BUILD_DIR" ||
        { suite_failure="${suite_failure:+$suite_failure, }sanitizer reports"; status=1; }
    return $status
}

suite_qt6() {
    configure_and_build_qt6_beside_qt5 || { suite_failure=build; return 1; }
    run_tests "$QT6_BUILD_DIR" || { suite_failure=tests; return 1; }
}

print_suite_results() {
    log "Results"
    printf '    %s\n' "${SUITE_RESULTS[@]}"
}

run_fuzzers() {
    local seconds=$1 target work
    for target in "${FUZZ_TARGETS[@]}"; do
        work="$SANITIZER_BUILD_DIR/fuzz/$target.corpus"
        mkdir -p "$work"
        log "Fuzzing $target for $seconds s (new inputs in $work)"
        "$SANITIZER_BUILD_DIR/bin/fuzz_$target" -max_total_time="$seconds" -timeout=10 \
            -print_final_stats=1 "$work" "fuzz/corpus/$target"
    done
}

command=${1:-build}
case "$command" in
build)
    install_missing_packages "${BUILD_PACKAGES[@]}"
    configure_and_build "$BUILD_DIR" "${LEAN_OPTIONS[@]}"
    ;;
qt6)
    install_missing_packages "${BUILD_PACKAGES[@]}"
    configure_and_build "$QT6_BUILD_DIR" -DOSTREL_QT_MAJOR_VERSION=6 "${LEAN_OPTIONS[@]}"
    ;;
test)
    install_missing_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    install_node_packages
    run_suite "Qt 5 in $BUILD_DIR" suite_qt5
    run_suite "Qt 5, sanitizers, in $SANITIZER_BUILD_DIR" suite_sanitized
    run_suite "Qt 6 in $QT6_BUILD_DIR" suite_qt6
    print_suite_results
    exit "$SUITES_FAILED"
    ;;
fuzz)
    install_missing_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    configure_sanitized
    cmake --build "$SANITIZER_BUILD_DIR" -j "$JOBS" --target fuzzers
    # libFuzzer's own crash handling stays in place here.
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    run_fuzzers "${2:-60}"
    ;;
bench)
    install_missing_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
    install_node_packages
    configure_and_build "$BUILD_DIR" "${TEST_OPTIONS[@]}" -DOSTREL_BUILD_BENCHMARKS=ON
    configure_and_build "$QT6_BUILD_DIR" -DOSTREL_QT_MAJOR_VERSION=6 "${TEST_OPTIONS[@]}" -DOSTREL_BUILD_BENCHMARKS=ON
    # The start-up figures of the Qt 6 build beside the Qt 5 build's.
    OSTREL_BENCH_COMPARE_WITH="$QT6_BUILD_DIR/bin" "$BUILD_DIR/bin/ostrel_bench" "${@:2}"
    ;;
format)
    git ls-files '*.cpp' '*.h' | xargs clang-format -i
    ;;
demo)
    install_missing_packages "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"
    configure_and_build "$BUILD_DIR" "${LEAN_OPTIONS[@]}"
    faultdemo/demo.sh "$BUILD_DIR"
    ;;
*)
    echo "usage: $0 [build|qt6|test|demo|bench|format|fuzz [seconds]]" >&2
    exit 2
    ;;
esac
