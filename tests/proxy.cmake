# The gateway's web proxy against a local upstream on loopback, and the desktop proxy
# setting through the real gsettings on a private keyfile backend.
file(GLOB PROXY_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/sharing/proxy*_test.cpp)
if(PROXY_TEST_SOURCES)
    add_executable(proxy_tests ${PROXY_TEST_SOURCES})
    target_link_libraries(proxy_tests PRIVATE sharing gmock_main tallwyn_warnings)
    add_test(NAME proxy COMMAND proxy_tests)
    set_tests_properties(proxy PROPERTIES LABELS integration)
endif()
