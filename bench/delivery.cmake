# The "delivery" benchmark: pelcor's delivery library, and Spotlight as the server.
target_sources(ostrel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/spotlight.cpp)
find_package(Qt5 5.15 REQUIRED COMPONENTS Network)
target_link_libraries(ostrel_bench PRIVATE pelcor_delivery Qt5::Network)
target_compile_definitions(ostrel_bench PRIVATE
    OSTREL_SPOTLIGHT_DIR="${PROJECT_SOURCE_DIR}/tools/spotlight"
    DELIVERY_FIXTURES="${PROJECT_SOURCE_DIR}/tests/delivery/fixtures")
target_include_directories(ostrel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/delivery)
