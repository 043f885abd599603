# Install rules: the two libraries, their public headers under include/Ostrel,
# a CMake package (Ostrel::Ostrel, Ostrel::NolvaAboutData) and ostrel.pc.
include(CMakePackageConfigHelpers)

set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Ostrel)

set_target_properties(NolvaAboutData PROPERTIES
    PUBLIC_HEADER "${PROJECT_SOURCE_DIR}/aboutdata/nolvaaboutdata.h;${PROJECT_BINARY_DIR}/aboutdata/nolvaaboutdata_export.h")

install(TARGETS Ostrel NolvaAboutData
    EXPORT OstrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Ostrel)

# The GUI companion goes next to the library, which loads it from there.
install(TARGETS OstrelGui LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(EXPORT OstrelTargets
    NAMESPACE Ostrel::
    DESTINATION ${OSTREL_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OstrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/OstrelConfig.cmake
    INSTALL_DESTINATION ${OSTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/OstrelConfig.cmake ${PROJECT_BINARY_DIR}/OstrelConfigVersion.cmake
    DESTINATION ${OSTREL_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so --prefix at install time works.
file(RELATIVE_PATH OSTREL_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ostrel.pc.in ${PROJECT_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
