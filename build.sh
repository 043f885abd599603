#!/usr/bin/env bash
# Builds Ostrel and installs what the build needs.
#   ./build.sh          build
#   ./build.sh test     build, then run the whole test suite
#   ./build.sh demo     build, then walk through a guided crash demo
#   ./build.sh bench    build, then run the benchmark program
#   ./build.sh fuzz [seconds]   run every fuzz target for the given time
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
    cmake g++ make pkg-config
    qtbase5-dev libqt5x11extras5-dev libx11-dev
    xvfb xauth gdb valgrind util-linux
    clang libclang-rt-14-dev
)
BUILD_DIR=${OSTREL_BUILD_DIR:-build}
JOBS=$(nproc 2>/dev/null || echo 2)

log() { printf '==> %s\n' "$*"; }

install_missing_packages() {
    local missing=() pkg
    for pkg in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    log "Installing ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

configure_and_build() {
    local dir=$1; shift
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
    cmake --build "$dir" -j "$JOBS"
}

run_tests() {
    local dir=$1
    ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 300
}

command=${1:-build}
case "$command" in
build)
    install_missing_packages
    configure_and_build "$BUILD_DIR"
    ;;
test)
    install_missing_packages
    configure_and_build "$BUILD_DIR"
    run_tests "$BUILD_DIR"
    ;;
demo)
    install_missing_packages
    configure_and_build "$BUILD_DIR"
    faultdemo/demo.sh "$BUILD_DIR"
    ;;
*)
    echo "usage: $0 [build|test|demo|bench|fuzz [seconds]]" >&2
    exit 2
    ;;
esac
