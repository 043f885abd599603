# Helper of the "crashfacts" benchmark: the application start and Qt messages
# with and without the library's crash facts hooks. It links the library's
# objects, to reach the hooks' set-up by itself.
add_executable(crashfacts_app ${CMAKE_CURRENT_SOURCE_DIR}/crashfacts_app.cpp)
target_link_libraries(crashfacts_app PRIVATE OstrelPrivate Qt${OSTREL_QT_MAJOR_VERSION}::Core)
add_dependencies(ostrel_bench crashfacts_app)
