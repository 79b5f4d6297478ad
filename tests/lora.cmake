# The radio link and sharing pieces: pure logic, the pacer, the board handshake, and the
# board simulator driven over real pseudo-terminals.
file(GLOB LORA_UNIT_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/lora/unit/*.cpp)
# The simulated radio's channel model is tested with the unit tests, outside the simulator.
add_executable(lora_unit_tests ${LORA_UNIT_SOURCES} ${PROJECT_SOURCE_DIR}/tools/boardsim/channel.cpp)
target_include_directories(lora_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/lora)
target_link_libraries(lora_unit_tests PRIVATE lora sharing gmock_main tallwyn_warnings)
add_test(NAME lora_unit COMMAND lora_unit_tests)
set_tests_properties(lora_unit PROPERTIES LABELS unit)

if(TARGET tallwyn-boardsim)
    file(GLOB LORA_INTEGRATION_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/lora/integration/*.cpp)
    add_executable(lora_integration_tests ${LORA_INTEGRATION_SOURCES})
    target_include_directories(lora_integration_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/lora)
    target_link_libraries(lora_integration_tests PRIVATE app netbridge lora sharing gmock_main tallwyn_warnings)
    target_compile_definitions(lora_integration_tests PRIVATE
        TALLWYN_BOARDSIM="$<TARGET_FILE:tallwyn-boardsim>")
    add_dependencies(lora_integration_tests tallwyn-boardsim)
    add_test(NAME lora_integration COMMAND lora_integration_tests)
    set_tests_properties(lora_integration PROPERTIES LABELS integration)
endif()
