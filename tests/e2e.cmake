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
