# cmake -DBUILD_DIR=<build tree> -DCMAKE_INSTALL_PREFIX=<prefix> -DMANIFEST_DIR=<dir>
#       [-DCMAKE_INSTALL_COMPONENT=<component>] -P install_privately.cmake
#
# Installs a build tree as `cmake --install` does, but writes the install manifest
# into MANIFEST_DIR instead of into the build tree. A build tree once installed
# with `sudo cmake --install` holds a manifest that belongs to root, and a later
# `cmake --install` of the same tree as the user fails on it; the tests install
# into scratch prefixes of their own and keep their manifests there too.
foreach(required BUILD_DIR CMAKE_INSTALL_PREFIX MANIFEST_DIR)
    if(NOT ${required})
        message(FATAL_ERROR "install_privately.cmake: ${required} is not set")
    endif()
endforeach()

file(READ "${BUILD_DIR}/cmake_install.cmake" script)
set(manifest_write "file\\(WRITE \"[^\"]*/\\\${CMAKE_INSTALL_MANIFEST}\"")
string(REGEX MATCH "${manifest_write}" found "${script}")
if(NOT found)
    message(FATAL_ERROR "install_privately.cmake: ${BUILD_DIR}/cmake_install.cmake "
                        "does not write its manifest as expected; this CMake is not supported")
endif()
string(REGEX REPLACE "${manifest_write}" "file(WRITE \"${MANIFEST_DIR}/\${CMAKE_INSTALL_MANIFEST}\""
       script "${script}")

file(MAKE_DIRECTORY "${MANIFEST_DIR}")
file(WRITE "${MANIFEST_DIR}/cmake_install.cmake" "${script}")
include("${MANIFEST_DIR}/cmake_install.cmake")
