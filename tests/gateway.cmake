# The userspace gateway driven by injected packets, with loopback servers as the internet.
file(GLOB GATEWAY_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sharing/gateway*_test.cpp)
add_executable(gateway_tests ${GATEWAY_TEST_SOURCES})
target_link_libraries(gateway_tests PRIVATE sharing gmock_main tallwyn_warnings)
add_test(NAME gateway COMMAND gateway_tests)
set_tests_properties(gateway PROPERTIES LABELS integration)
