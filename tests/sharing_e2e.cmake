# Internet sharing between whole helpers joined through the board simulator, each in a
# network namespace of its own (Linux, root).
if(NOT WIN32 AND NOT TALLWYN_TESTS_ONLY AND TARGET tallwyn-boardsim)
    add_test(NAME sharing_e2e
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/sharing_e2e.sh
                     $<TARGET_FILE:tallwyn-link> $<TARGET_FILE:tallwyn-boardsim>)
    set_tests_properties(sharing_e2e PROPERTIES LABELS e2e SKIP_RETURN_CODE 77)
endif()
