# The "coredump" benchmark: the tests' core-keeping application, the processor,
# pelcor, and the tests' systemd-coredump fixture.
if(TARGET pelcor-coredump-processor)
    add_executable(coredump_bench_app ${PROJECT_SOURCE_DIR}/tests/coredump/coredumpapp.cpp)
    target_compile_options(coredump_bench_app PRIVATE -g -O0 -fno-omit-frame-pointer)
    target_link_libraries(coredump_bench_app PRIVATE Ostrel::Ostrel Qt${OSTREL_QT_MAJOR_VERSION}::Core Threads::Threads)
    target_include_directories(coredump_bench_app PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    add_dependencies(ostrel_bench pelcor-coredump-processor coredump_bench_app pelcor)
    target_include_directories(ostrel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/coredump)
    target_compile_definitions(ostrel_bench PRIVATE
        OSTREL_BENCH_PROCESSOR="$<TARGET_FILE:pelcor-coredump-processor>"
        OSTREL_BENCH_COREDUMPAPP="$<TARGET_FILE:coredump_bench_app>"
        OSTREL_BENCH_PELCOR_FOR_COREDUMP="$<TARGET_FILE:pelcor>"
        OSTREL_BENCH_SYSTEMD_COREDUMP_DIR="${CMAKE_BINARY_DIR}/tests/coredump/systemd-coredump"
        OSTREL_BENCH_FETCH_SCRIPT="${PROJECT_SOURCE_DIR}/tests/coredump/fetch_systemd_coredump.sh")
endif()
