# The Linux platform layer against the real system: console programs, the TUN device
# and its set-up, elevation. The device tests run in a network namespace the test
# program makes for itself (they skip, saying so, without root).
if(NOT WIN32)
    file(GLOB PLATFORM_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/platform/*.cpp)
    add_executable(platform_tests ${PLATFORM_TEST_SOURCES})
    target_include_directories(platform_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(platform_tests PRIVATE platform common gmock tallwyn_warnings)
    add_test(NAME platform COMMAND platform_tests)
    set_tests_properties(platform PROPERTIES LABELS unit)
endif()
