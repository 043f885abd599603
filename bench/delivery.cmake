# The "delivery" benchmark: pelcor's delivery library, and Spotlight as the server.
target_sources(ostrel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/spotlight.cpp)
find_package(Qt${OSTREL_QT_MAJOR_VERSION} ${OSTREL_QT_MIN_VERSION} REQUIRED COMPONENTS Network)
target_link_libraries(ostrel_bench PRIVATE pelcor_delivery Qt${OSTREL_QT_MAJOR_VERSION}::Network)
target_compile_definitions(ostrel_bench PRIVATE
    OSTREL_SPOTLIGHT_DIR="${PROJECT_SOURCE_DIR}/tools/spotlight"
    DELIVERY_FIXTURES="${PROJECT_SOURCE_DIR}/tests/delivery/fixtures")
target_include_directories(ostrel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/delivery)
