# Sourced by build.sh and tools/stress-suite: the sanitizers' options for
# running the suite of a sanitizer build.
#
# The library's handler must receive the fatal signals and run on its own
# alternate stack, and the heap must look as it does without the sanitizer.
# Any report ends the process that made it.
export_sanitizer_options() {
    export ASAN_OPTIONS=${OSTREL_ASAN_OPTIONS:-handle_segv=0,poison_heap=0,handle_abort=0,handle_sigbus=0,handle_sigfpe=0,handle_sigill=0,allow_user_segv_handler=1,use_sigaltstack=0}
    export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
}
