# The Qt major version the build uses, and what follows from it.
#
# Targets name Qt as Qt${OSTREL_QT_MAJOR_VERSION}::<Module>, never through Qt's
# versionless Qt::<Module>: those end up in the exported package, and consumers
# may switch them off (QT_NO_CREATE_VERSIONLESS_TARGETS).
#
#   OSTREL_QT_MIN_VERSION   the oldest Qt of that major version the build accepts
#   OSTREL_NAME_SUFFIX      "" for Qt 5, "6" for Qt 6: appended to every installed
#                           name (libraries, CMake package, pkg-config file, header
#                           directory), so that both builds can share one prefix
#   OSTREL_PACKAGE_NAME     Ostrel or Ostrel6: the CMake package and the namespace
#                           of its targets
#   OSTREL_INSTALL_INCLUDEDIR   where the public headers are installed
#   OSTREL_GUI_LIBRARIES    what the GUI companion (src/gui) links
set(OSTREL_QT_MAJOR_VERSION 5 CACHE STRING "Qt major version to build against (5 or 6)")
set_property(CACHE OSTREL_QT_MAJOR_VERSION PROPERTY STRINGS 5 6)

if(OSTREL_QT_MAJOR_VERSION STREQUAL "5")
    set(OSTREL_QT_MIN_VERSION 5.15)
    set(OSTREL_NAME_SUFFIX "")
    set(ostrel_qt_gui_components Gui X11Extras)
elseif(OSTREL_QT_MAJOR_VERSION STREQUAL "6")
    set(OSTREL_QT_MIN_VERSION 6.4)
    set(OSTREL_NAME_SUFFIX 6)
    # Qt 6 has no X11 Extras: Qt Gui's native interface hands out the display.
    set(ostrel_qt_gui_components Gui)
else()
    message(FATAL_ERROR "OSTREL_QT_MAJOR_VERSION must be 5 or 6, not '${OSTREL_QT_MAJOR_VERSION}'")
endif()

set(OSTREL_PACKAGE_NAME Ostrel${OSTREL_NAME_SUFFIX})
set(OSTREL_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/${OSTREL_PACKAGE_NAME})

find_package(Qt${OSTREL_QT_MAJOR_VERSION} ${OSTREL_QT_MIN_VERSION} REQUIRED
    COMPONENTS Core ${ostrel_qt_gui_components})
find_package(X11 REQUIRED)

set(OSTREL_GUI_LIBRARIES)
foreach(component IN LISTS ostrel_qt_gui_components)
    list(APPEND OSTREL_GUI_LIBRARIES Qt${OSTREL_QT_MAJOR_VERSION}::${component})
endforeach()
message(STATUS "Ostrel: building against Qt ${Qt${OSTREL_QT_MAJOR_VERSION}_VERSION}")
