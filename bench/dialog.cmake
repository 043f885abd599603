# The "dialog" benchmark: a GUI application that crashes once, shown by the
# real pelcor on an Xvfb that the benchmark watches through Xlib.
if(TARGET pelcor)
    add_executable(dialog_bench_app ${PROJECT_SOURCE_DIR}/tests/dialog/dialogapp/dialogapp.cpp)
    target_link_libraries(dialog_bench_app PRIVATE Ostrel::Ostrel Qt${OSTREL_QT_MAJOR_VERSION}::Gui)
    target_link_libraries(ostrel_bench PRIVATE X11::X11)
    target_compile_definitions(ostrel_bench PRIVATE OSTREL_BENCH_PELCOR="$<TARGET_FILE:pelcor>")
    add_dependencies(ostrel_bench dialog_bench_app pelcor)
endif()
