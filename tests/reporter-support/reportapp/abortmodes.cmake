# reportapp's ends through glibc's own checks, for the tests' copy and the
# benchmark's: the stack protector, and _FORTIFY_SOURCE, which needs
# optimisation.
if(NOT TARGET reportapp_abortmodes)
    add_library(reportapp_abortmodes STATIC
        ${CMAKE_CURRENT_LIST_DIR}/abortmodes.cpp ${CMAKE_CURRENT_LIST_DIR}/abortmodes.h)
    target_compile_options(reportapp_abortmodes PRIVATE
        -g -O2 -fstack-protector-strong -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    target_include_directories(reportapp_abortmodes PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
