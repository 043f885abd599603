# The "crashstress" benchmark runs the test suite's application and stand-in
# reporter.
if(OSTREL_BUILD_TESTS)
    add_dependencies(ostrel_bench crashapp standin_reporter)
endif()
