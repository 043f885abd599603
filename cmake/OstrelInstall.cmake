# Install rules: the two libraries, their public headers under include/Ostrel,
# a CMake package (Ostrel::Ostrel, Ostrel::NolvaAboutData) and ostrel.pc. A Qt 6
# build appends its suffix to each of these names (include/Ostrel6, Ostrel6::,
# ostrel6.pc), so the two builds can be installed into one prefix.
include(CMakePackageConfigHelpers)

# The crash-handling library's target, and the name of its file (lib<name>.so).
set(OSTREL_LIBRARY Ostrel)
get_target_property(OSTREL_LIBRARY_FILE_NAME ${OSTREL_LIBRARY} OUTPUT_NAME)
set(OSTREL_NAMESPACE ${OSTREL_PACKAGE_NAME}::)
set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${OSTREL_PACKAGE_NAME})

# Keeps <target> in the DT_NEEDED of whatever links it, also when nothing of it
# is called and the linker runs with --as-needed (Debian's g++ passes it by
# default): the library sets itself up from being loaded, so an application
# that only links it must still load it.
#
# The library's file is named once more in a link option of its own, between
# --push-state,--no-as-needed and --pop-state, so the linker's mode changes for
# that file only and every other library keeps the consumer's setting. A link
# option stays one word on the command line (link options and LINKER: exist
# since CMake 3.13). The alternatives are not reliable: flags given as link
# items around the library are reordered by CMake's link-line computation and
# end up around other libraries or apart from this one, and
# $<LINK_LIBRARY:feature,...> needs CMake 3.24 and a
# CMAKE_LINK_LIBRARY_USING_<feature> variable that every consuming directory
# must see. Naming the file twice is harmless; it is loaded once.
function(ostrel_keep_when_linked target namespace)
    target_link_options(${target} INTERFACE
        "LINKER:--push-state,--no-as-needed,$<BUILD_INTERFACE:$<TARGET_LINKER_FILE:${target}>>$<INSTALL_INTERFACE:$<TARGET_LINKER_FILE:${namespace}${target}>>,--pop-state")
endfunction()
ostrel_keep_when_linked(${OSTREL_LIBRARY} ${OSTREL_NAMESPACE})

set_target_properties(NolvaAboutData PROPERTIES
    PUBLIC_HEADER "${PROJECT_SOURCE_DIR}/aboutdata/nolvaaboutdata.h;${PROJECT_BINARY_DIR}/aboutdata/nolvaaboutdata_export.h")

install(TARGETS ${OSTREL_LIBRARY} NolvaAboutData
    EXPORT OstrelTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    PUBLIC_HEADER DESTINATION ${OSTREL_INSTALL_INCLUDEDIR})

# The GUI companion goes next to the library, which loads it from there.
install(TARGETS OstrelGui LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

install(EXPORT OstrelTargets
    NAMESPACE ${OSTREL_NAMESPACE}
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
