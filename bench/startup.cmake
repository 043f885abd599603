# Helper programs of the "startup" benchmark: the same application start, built
# without the library, with only the libraries it depends on, and with it; and a
# GUI application start without and with it.
foreach(variant plain deps ostrel gui_plain gui_ostrel)
    add_executable(startup_app_${variant} ${CMAKE_CURRENT_SOURCE_DIR}/startup_app.cpp)
    target_link_libraries(startup_app_${variant} PRIVATE Qt${OSTREL_QT_MAJOR_VERSION}::Core)
endforeach()
# Nothing of them is called, so the linker must be told to keep them.
target_link_options(startup_app_deps PRIVATE -Wl,--no-as-needed)
target_link_libraries(startup_app_deps PRIVATE NolvaAboutData ${CMAKE_DL_LIBS})
foreach(variant ostrel gui_ostrel)
    target_link_libraries(startup_app_${variant} PRIVATE Ostrel::Ostrel)
    target_compile_definitions(startup_app_${variant} PRIVATE STARTUP_WITH_OSTREL)
endforeach()
foreach(variant gui_plain gui_ostrel)
    target_link_libraries(startup_app_${variant} PRIVATE Qt${OSTREL_QT_MAJOR_VERSION}::Gui)
    target_compile_definitions(startup_app_${variant} PRIVATE STARTUP_GUI)
endforeach()
add_dependencies(ostrel_bench startup_app_plain startup_app_deps startup_app_ostrel
    startup_app_gui_plain startup_app_gui_ostrel)
