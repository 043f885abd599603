# Helper programs of the "threads" benchmark: thread creation without and with
# the library.
find_package(Threads REQUIRED)
foreach(variant plain ostrel)
    add_executable(threads_app_${variant} ${CMAKE_CURRENT_SOURCE_DIR}/threads_app.cpp)
    target_link_libraries(threads_app_${variant} PRIVATE Threads::Threads)
endforeach()
target_link_libraries(threads_app_ostrel PRIVATE Ostrel::Ostrel)
target_compile_definitions(threads_app_ostrel PRIVATE THREADS_WITH_OSTREL)
add_dependencies(ostrel_bench threads_app_plain threads_app_ostrel)
