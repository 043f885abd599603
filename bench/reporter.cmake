# Helper programs of the "reporter" benchmark: the tests' crashing Qt
# application with named threads, a stand-in for pelcor that runs the real one
# and notes its peak memory, the bare capture that is the floor, and the
# seccomp sandbox of the socket fallback.
if(TARGET pelcor)
    include(${PROJECT_SOURCE_DIR}/tests/reporter-support/reportapp/abortmodes.cmake)
    add_executable(reporter_bench_app ${PROJECT_SOURCE_DIR}/tests/reporter-support/reportapp/reportapp.cpp
        ${PROJECT_SOURCE_DIR}/tests/reporter-support/reportapp/endmodes.cpp)
    target_compile_options(reporter_bench_app PRIVATE -g -O0 -fno-omit-frame-pointer)
    target_link_libraries(reporter_bench_app PRIVATE reportapp_abortmodes Ostrel::Ostrel Qt${OSTREL_QT_MAJOR_VERSION}::Gui Threads::Threads ${CMAKE_DL_LIBS})
    target_include_directories(reporter_bench_app PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    add_executable(reporter_bench_memory ${CMAKE_CURRENT_LIST_DIR}/reporter/memory.cpp)
    add_executable(reporter_bench_bare ${CMAKE_CURRENT_LIST_DIR}/reporter/barecapture.cpp)
    target_link_libraries(reporter_bench_bare PRIVATE pelcor_capture)
    add_dependencies(ostrel_bench reporter_bench_app reporter_bench_memory reporter_bench_bare pelcor)
    # The seccomp sandbox of the socket fallback, where libseccomp is there.
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(BENCH_LIBSECCOMP IMPORTED_TARGET libseccomp)
    if(BENCH_LIBSECCOMP_FOUND)
        add_executable(reporter_bench_seccomprun ${PROJECT_SOURCE_DIR}/tests/support/seccomprun.cpp)
        target_link_libraries(reporter_bench_seccomprun PRIVATE PkgConfig::BENCH_LIBSECCOMP)
        add_dependencies(ostrel_bench reporter_bench_seccomprun)
    endif()
    target_compile_definitions(ostrel_bench PRIVATE OSTREL_BENCH_PELCOR="$<TARGET_FILE:pelcor>")
endif()
