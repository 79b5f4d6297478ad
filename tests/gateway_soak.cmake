# The gateway's long reliability run. Its label "long" is in no everyday group; it runs
# through scripts/test-groups/80-long.sh with TALLWYN_LONG=1.
if(WIN32)
    return()
endif()
add_executable(gateway_soak ${CMAKE_CURRENT_SOURCE_DIR}/sharing/gateway_soak.cpp)
target_link_libraries(gateway_soak PRIVATE sharing tallwyn_warnings)
add_test(NAME gateway_soak COMMAND gateway_soak)
set_tests_properties(gateway_soak PROPERTIES LABELS long)
