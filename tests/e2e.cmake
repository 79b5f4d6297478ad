# Whole-process tests of the built helper (Linux only; run by the e2e test group inside a
# private network namespace).
if(NOT WIN32 AND NOT TALLWYN_TESTS_ONLY)
    add_executable(e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/process_test.cpp)
    target_link_libraries(e2e_tests PRIVATE boost_impl tallwyn_version gtest_main)
    add_dependencies(e2e_tests tallwyn-link)
    add_test(NAME e2e COMMAND e2e_tests)
    set_tests_properties(e2e PROPERTIES LABELS e2e
        ENVIRONMENT "TALLWYN_LINK_BIN=$<TARGET_FILE:tallwyn-link>")
endif()

# Three helpers joined through the board simulator, each in a network namespace of its own.
if(NOT WIN32 AND NOT TALLWYN_TESTS_ONLY AND TARGET tallwyn-boardsim)
    add_executable(bridge_e2e_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/bridge_test.cpp)
    target_include_directories(bridge_e2e_tests PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(bridge_e2e_tests PRIVATE boost_impl gtest_main)
    target_compile_definitions(bridge_e2e_tests PRIVATE
        TALLWYN_BOARDSIM="$<TARGET_FILE:tallwyn-boardsim>")
    add_dependencies(bridge_e2e_tests tallwyn-link tallwyn-boardsim)
    add_test(NAME bridge_e2e COMMAND bridge_e2e_tests)
    set_tests_properties(bridge_e2e PROPERTIES LABELS e2e
        ENVIRONMENT "TALLWYN_LINK_BIN=$<TARGET_FILE:tallwyn-link>")
endif()
