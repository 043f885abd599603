#!/usr/bin/env bash
# A guided crash demo on a built tree:
#   1. faultdemo AR: the crash, then the instance the library restarts;
#   2. faultdemo ES: the emergency save function runs inside the crash handler;
#   3. a crash handed to pelcor, the project's reporter (found through
#      LIBEXEC_PATH): the report it writes and the summary it prints;
#   4. a crash handed to the sample reporter (installed as "pelcor" through
#      LIBEXEC_PATH): its command line, the socket handshake and the backtrace.
# Every step runs in a temporary directory of its own. Exit status 0 when every
# step behaved as expected, 1 otherwise.
#
#   faultdemo/demo.sh [build directory]
set -uo pipefail

BUILD_DIR=${1:-build}
if ! BIN=$(cd "$BUILD_DIR/bin" 2>/dev/null && pwd); then
    echo "demo: no $BUILD_DIR/bin; build first (./build.sh)" >&2
    exit 2
fi
LIBEXEC=$(cd "$BUILD_DIR/libexec" 2>/dev/null && pwd)
for program in "$BIN/faultdemo" "$BIN/ostrel-sample-reporter" "$LIBEXEC/pelcor"; do
    if [ ! -x "$program" ]; then
        echo "demo: $program is missing; build first (./build.sh)" >&2
        exit 2
    fi
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-demo.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
failures=0

heading() { printf '\n=== %s\n' "$*"; }
say() { printf '    %s\n' "$*"; }
ok() { printf '    ok:       %s\n' "$*"; }
wrong() {
    printf '    WRONG:    %s\n' "$*"
    failures=$((failures + 1))
}
# Shows a file's lines indented under the check they belong to.
show() { sed 's/^/              | /' "$1"; }

describe_status() {
    local status=$1
    if [ "$status" -eq 124 ]; then
        echo "still running after 30 s (stopped)"
    elif [ "$status" -gt 128 ]; then
        echo "ended by signal SIG$(kill -l $((status - 128)))"
    else
        echo "exited with status $status"
    fi
}

died_by_fault() { [ "$1" -eq $((128 + 11)) ] || [ "$1" -eq $((128 + 6)) ]; }

cores_go_to_program() { [ "$(head -c 1 /proc/sys/kernel/core_pattern 2>/dev/null)" = "|" ]; }

# A fresh directory holding faultdemo and private runtime and cache directories.
prepare_case() {
    local dir=$WORK/$1
    mkdir -p "$dir/runtime" "$dir/cache"
    chmod 700 "$dir/runtime"
    cp "$BIN/faultdemo" "$dir/"
    echo "$dir"
}

# Runs "./faultdemo <args>" in dir with the given extra environment; leaves
# stdout, stderr and the exit status in dir/out, dir/err and dir/status. The
# subshell keeps the shell's own "Segmentation fault" notice out of the demo.
run_faultdemo() {
    local dir=$1
    shift
    local -a environment=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        environment+=("$1")
        shift
    done
    shift
    (
        cd "$dir" || exit 1
        env -u OSTREL_AUTO_RESTARTED -u RUNNING_UNDER_RR -u OSTREL_DUMP_ONLY -u OSTREL_NO_METADATA \
            -u NOLVA_DEBUG -u DISPLAY -u LIBEXEC_PATH \
            QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$dir/runtime" XDG_CACHE_HOME="$dir/cache" \
            ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS,}handle_segv=0,poison_heap=0" \
            "${environment[@]}" timeout 30 ./faultdemo "$@"
        echo $? >"$dir/status"
    ) >"$dir/out" 2>"$dir/err"
    cat "$dir/status"
}

# pelcor lets the crashed process go before it analyses the snapshot, so the
# report and the rest of the summary come after faultdemo has ended: polls every
# 100 ms for up to 30 s until the summary says where the report went (or why not).
wait_for_pelcor_summary() {
    local err=$1 i
    for ((i = 0; i < 300; i++)); do
        grep -q -E '^pelcor: (report written to|the report was not saved)' "$err" && return 0
        sleep 0.1
    done
    return 1
}

# Polls every 100 ms for up to 15 s until the log holds exactly the expected text
# (the restarted instance starts a second after the crash, later on a busy machine).
wait_for_log() {
    local log=$1 expected=$2 i
    for ((i = 0; i < 150; i++)); do
        cmp -s "$log" <(printf '%b' "$expected") && return 0
        sleep 0.1
    done
    cmp -s "$log" <(printf '%b' "$expected")
}

check_log() {
    local dir=$1 expected=$2
    if wait_for_log "$dir/ostreltest_log" "$expected"; then
        ok "the log holds exactly:"
    else
        wrong "the log should hold exactly \"$expected\" but holds:"
    fi
    if [ -s "$dir/ostreltest_log" ]; then show "$dir/ostreltest_log"; else say "          (no log)"; fi
}

check_crashed() {
    local status=$1
    if died_by_fault "$status"; then
        ok "the first instance $(describe_status "$status"), as a crash should"
    else
        wrong "the first instance should die of its fault but $(describe_status "$status")"
    fi
}

demo_auto_restart() {
    heading "1. faultdemo AR: crash, then automatic restart"
    say "faultdemo asks for AutoRestart, writes \"starting AR\" to ostreltest_log and"
    say "deletes an invalid pointer. The crash handler waits a second, starts faultdemo"
    say "again with OSTREL_AUTO_RESTARTED=1, and the process dies of its signal. The new"
    say "instance writes \"autorestarted AR\" and exits normally."
    say "Environment: NOLVA_DEBUG=1 (no reporter), QT_QPA_PLATFORM=offscreen."
    local dir status
    dir=$(prepare_case auto-restart)
    status=$(run_faultdemo "$dir" NOLVA_DEBUG=1 -- AR)
    check_crashed "$status"
    check_log "$dir" 'starting AR\nautorestarted AR\n'
    if grep -q "^Ostrel: Attempting to start " "$dir/err"; then
        ok "the handler said: $(grep -m1 '^Ostrel: Attempting to start ' "$dir/err")"
    else
        wrong "the handler did not announce the restart on standard error"
    fi
}

demo_emergency_save() {
    heading "2. faultdemo ES: the emergency save function"
    say "faultdemo registers an emergency save function and crashes. The handler calls"
    say "it first; it appends \"saveFunction called\" to the log. Nothing is restarted."
    say "Environment: NOLVA_DEBUG=1 (no reporter), QT_QPA_PLATFORM=offscreen."
    local dir status
    dir=$(prepare_case emergency-save)
    status=$(run_faultdemo "$dir" NOLVA_DEBUG=1 -- ES)
    check_crashed "$status"
    check_log "$dir" 'starting ES\nsaveFunction called\n'
    if grep -q "^Ostrel: Application 'faultdemo' crashing\.\.\.$" "$dir/err"; then
        ok "the handler said: Ostrel: Application 'faultdemo' crashing..."
    else
        wrong "the handler did not announce the crash on standard error"
    fi
}

demo_pelcor() {
    heading "3. A crash handed to pelcor"
    say "LIBEXEC_PATH names a directory with pelcor in it, so the library enables it. At"
    say "the crash pelcor copies every thread's stack into a snapshot, lets the crashed"
    say "process end, then writes a report (JSON and text) to \$XDG_DATA_HOME/ostrel/reports"
    say "and prints a summary."
    local dir status json text
    dir=$(prepare_case pelcor)
    mkdir -p "$dir/libexec"
    ln -s "$LIBEXEC/pelcor" "$dir/libexec/pelcor"
    status=$(run_faultdemo "$dir" LIBEXEC_PATH="$dir/libexec" XDG_DATA_HOME="$dir/data" OSTREL_NO_METADATA=1 --)
    wait_for_pelcor_summary "$dir/err" || wrong "pelcor's analysis did not finish within 30 s"

    say "What the crashed process and pelcor wrote to standard error:"
    show "$dir/err"
    if [ "$status" -eq 253 ]; then
        ok "the crashed process ended with status 253 once pelcor had its snapshot"
    elif cores_go_to_program && died_by_fault "$status"; then
        ok "the crashed process $(describe_status "$status") for the core collector once pelcor had its snapshot"
    else
        wrong "the crashed process should exit with status 253 after pelcor but $(describe_status "$status")"
    fi

    json=$(ls "$dir"/data/ostrel/reports/*-faultdemo-*.json 2>/dev/null | head -n 1)
    text=${json%.json}.txt
    if [ -n "$json" ] && [ -f "$text" ]; then
        ok "the report: $(basename "$json") and $(basename "$text"), mode $(stat -c %a "$json")"
        say "The text report, up to its list of modules:"
        sed '/^Modules:$/q' "$text" | sed 's/^/              | /'
    else
        wrong "pelcor wrote no report into $dir/data/ostrel/reports"
    fi
    if [ -n "$json" ] && python3 -m json.tool "$json" >/dev/null 2>&1 \
        && grep -q '"crashedThread": [0-9]' "$json"; then
        ok "the JSON report parses and names the crashed thread"
    else
        wrong "the JSON report is missing, does not parse or names no crashed thread"
    fi
    if grep -q "^pelcor: report written to $json\$" "$dir/err" && grep -q "^pelcor: faultdemo (pid [0-9]*) crashed: SIG" "$dir/err"; then
        ok "pelcor's summary on standard error names the signal and the report"
    else
        wrong "pelcor printed no summary with the signal and the report's path"
    fi
}

demo_reporter() {
    heading "4. A crash handed to the sample reporter"
    say "LIBEXEC_PATH names a directory whose \"pelcor\" is a link to the sample reporter,"
    say "so the library enables it. At the crash the handler starts it and waits. The"
    say "reporter prints its command line, starts a helper, asks the crashed process over"
    say "its socket to let the helper trace it, and the helper (gdb) prints the backtrace."
    local dir status pid helper
    dir=$(prepare_case reporter)
    mkdir -p "$dir/libexec"
    ln -s "$BIN/ostrel-sample-reporter" "$dir/libexec/pelcor"
    status=$(run_faultdemo "$dir" LIBEXEC_PATH="$dir/libexec" --)

    say "What the reporter printed:"
    show "$dir/out"
    say "What the crashed process wrote to standard error:"
    show "$dir/err"

    if [ "$status" -eq 253 ]; then
        ok "the crashed process waited for the reporter, then exited with status 253"
    elif cores_go_to_program && died_by_fault "$status"; then
        ok "the crashed process waited for the reporter, then $(describe_status "$status") for the core collector"
    else
        wrong "the crashed process should exit with status 253 after the reporter but $(describe_status "$status")"
    fi

    pid=$(sed -n 's/^sample-reporter:   --pid \([0-9]*\)$/\1/p' "$dir/out")
    if [ -n "$pid" ] && grep -q "^sample-reporter:   --appname faultdemo$" "$dir/out"; then
        ok "the reporter got the command line: --appname faultdemo, --pid $pid, ..."
    else
        wrong "the reporter's command line lacks --appname faultdemo or --pid"
    fi

    helper=$(sed -n 's/^sample-reporter: started helper \([0-9]*\).*/\1/p' "$dir/out")
    if [ -n "$helper" ] && grep -q "echoed the request; helper $helper may now trace process $pid$" "$dir/out" \
        && grep -q "^Ostrel: ptrace access transferred to $helper$" "$dir/err"; then
        ok "handshake: the crashed process echoed the request and granted helper $helper"
    else
        wrong "the socket handshake did not complete (see above)"
    fi

    if ! command -v gdb >/dev/null 2>&1; then
        wrong "gdb is not installed, so there is no backtrace (install gdb)"
    elif grep -q 'defaultCrashHandler' "$dir/out" && grep -q '<signal handler called>' "$dir/out"; then
        ok "gdb printed the crashed process's backtrace, through the crash handler"
    else
        wrong "gdb printed no backtrace through the crash handler"
    fi
}

demo_auto_restart
demo_emergency_save
demo_pelcor
demo_reporter

echo
if [ "$failures" -eq 0 ]; then
    echo "Demo finished: every step behaved as expected."
    exit 0
fi
echo "Demo finished: $failures check(s) did not behave as expected."
exit 1
