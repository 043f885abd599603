# Helper programs of the "crashpath" benchmark: an application that crashes at a
# given descriptor limit, and a reporter that only notes when it ran.
add_executable(crashpath_bench_app ${CMAKE_CURRENT_LIST_DIR}/crashpath/app.cpp)
target_link_libraries(crashpath_bench_app PRIVATE Ostrel::Ostrel)
add_executable(crashpath_bench_reporter ${CMAKE_CURRENT_LIST_DIR}/crashpath/reporter.cpp)
add_dependencies(ostrel_bench crashpath_bench_app crashpath_bench_reporter)
target_include_directories(ostrel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
