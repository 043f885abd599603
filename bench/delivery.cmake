# The "delivery" benchmark: pelcor's delivery library, and Spotlight as the server.
target_sources(ostrel_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/spotlight.cpp)
target_link_libraries(ostrel_bench PRIVATE pelcor_delivery)
target_compile_definitions(ostrel_bench PRIVATE
    OSTREL_SPOTLIGHT_DIR="${PROJECT_SOURCE_DIR}/tools/spotlight"
    DELIVERY_FIXTURES="${PROJECT_SOURCE_DIR}/tests/delivery/fixtures")
