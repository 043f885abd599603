# Install rules: the two libraries, their public headers under include/Ostrel,
# a CMake package (Ostrel::Ostrel, Ostrel::NolvaAboutData) and ostrel.pc. A Qt 6
# build appends its suffix to each of these names (include/Ostrel6, Ostrel6::,
# ostrel6.pc), so the two builds can be installed into one prefix.
include(CMakePackageConfigHelpers)

set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${OSTREL_PACKAGE_NAME})

set_target_properties(NolvaAboutData PROPERTIES
    PUBLIC_HEADER "${PROJECT_SOURCE_DIR}/aboutdata/nolvaaboutdata.h;${PROJECT_BINARY_DIR}/aboutdata/nolvaaboutdata_export.h")

install(TARGETS Ostrel NolvaAboutData
    EXPORT OstrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${OSTREL_INSTALL_INCLUDEDIR})

install(EXPORT OstrelTargets
    NAMESPACE ${OSTREL_PACKAGE_NAME}::
    FILE ${OSTREL_PACKAGE_NAME}Targets.cmake
    DESTINATION ${OSTREL_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/OstrelConfig.cmake.in
    ${PROJECT_BINARY_DIR}/${OSTREL_PACKAGE_NAME}Config.cmake
    INSTALL_DESTINATION ${OSTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/${OSTREL_PACKAGE_NAME}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/${OSTREL_PACKAGE_NAME}Config.cmake
              ${PROJECT_BINARY_DIR}/${OSTREL_PACKAGE_NAME}ConfigVersion.cmake
    DESTINATION ${OSTREL_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so --prefix at install time works.
string(TOLOWER ${OSTREL_PACKAGE_NAME} OSTREL_PC_NAME)
file(RELATIVE_PATH OSTREL_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
configure_file(${CMAKE_CURRENT_LIST_DIR}/ostrel.pc.in ${PROJECT_BINARY_DIR}/${OSTREL_PC_NAME}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${OSTREL_PC_NAME}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
