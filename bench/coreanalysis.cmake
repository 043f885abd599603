# Helper programs of the "coreanalysis" benchmark: a ten-thread Qt application
# and the analysis tests' crasher and module, which leave kernel cores, and the
# analysis run in a process of its own.
if(TARGET pelcor_analysis)
    find_package(ZLIB REQUIRED)
    add_executable(coreanalysis_bench_app ${CMAKE_CURRENT_LIST_DIR}/coreanalysis/qtapp.cpp)
    target_compile_options(coreanalysis_bench_app PRIVATE -g -O0 -fno-omit-frame-pointer)
    target_link_libraries(coreanalysis_bench_app PRIVATE Qt${OSTREL_QT_MAJOR_VERSION}::Core)
    add_executable(coreanalysis_bench_crasher ${PROJECT_SOURCE_DIR}/tests/analysis/corecrasher/corecrasher.cpp)
    target_compile_options(coreanalysis_bench_crasher PRIVATE -g -O0 -fno-omit-frame-pointer)
    target_link_libraries(coreanalysis_bench_crasher PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
    add_library(coreanalysis_bench_module MODULE ${PROJECT_SOURCE_DIR}/tests/analysis/bombmodule/bombmodule.cpp)
    target_compile_options(coreanalysis_bench_module PRIVATE -g -O0 -fno-omit-frame-pointer -gz=none)
    add_executable(coreanalysis_bench_analyse ${CMAKE_CURRENT_LIST_DIR}/coreanalysis/analyse.cpp)
    target_include_directories(coreanalysis_bench_analyse PRIVATE ${PROJECT_SOURCE_DIR}/tests/analysis)
    target_link_libraries(coreanalysis_bench_analyse PRIVATE pelcor_analysis ZLIB::ZLIB)
    add_dependencies(ostrel_bench coreanalysis_bench_app coreanalysis_bench_crasher
        coreanalysis_bench_module coreanalysis_bench_analyse)
    target_compile_definitions(ostrel_bench PRIVATE
        OSTREL_BENCH_BOMB_MODULE="$<TARGET_FILE:coreanalysis_bench_module>")
endif()
