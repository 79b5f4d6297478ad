# The system proxy and start-with-Windows logic (over an in-memory registry on every
# system, and over the real registry on Windows), and the Windows platform layer.
include(${PROJECT_SOURCE_DIR}/app/autostart.cmake)

if(WIN32)
    set(TALLWYN_DESKTOP_LABEL windows)
else()
    set(TALLWYN_DESKTOP_LABEL unit)
endif()

file(GLOB DESKTOP_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/windows/*.cpp)
if(WIN32)
    # Tests that talk to Win32 directly live beside the layer they test.
    file(GLOB WIN32_TEST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/windows/tests/*.cpp)
    list(APPEND DESKTOP_TEST_SOURCES ${WIN32_TEST_SOURCES})
endif()
add_executable(desktop_tests ${DESKTOP_TEST_SOURCES})
target_include_directories(desktop_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(desktop_tests PRIVATE sharing autostart traylogic platform common gmock_main tallwyn_warnings)
if(WIN32)
    # The serial tests drive a page server over a real COM port.
    target_link_libraries(desktop_tests PRIVATE pageserver)
    target_compile_options(desktop_tests PRIVATE -Wa,-mbig-obj)
    # The carried Wintun bytes the build was given (a stand-in in the Wine tests), so the
    # tests can compare what ensureWintun writes with the file itself.
    if(TALLWYN_WINTUN_STANDIN)
        target_compile_definitions(desktop_tests PRIVATE
            TALLWYN_TEST_WINTUN_DLL="$<TARGET_FILE:wintun_standin>")
    else()
        target_compile_definitions(desktop_tests PRIVATE TALLWYN_TEST_WINTUN_DLL="${TALLWYN_WINTUN_DLL}")
    endif()
endif()
add_test(NAME desktop COMMAND desktop_tests)
set_tests_properties(desktop PROPERTIES LABELS ${TALLWYN_DESKTOP_LABEL})

if(WIN32)
    # A program that only says it ran, planted by a test under a system program's name.
    add_executable(tallwyn-planted ${CMAKE_CURRENT_LIST_DIR}/windows/planted/planted.cpp)
    add_dependencies(desktop_tests tallwyn-planted)

    # The system's netsh.exe and route.exe in the Wine prefix of the network tests: it
    # records each argument list and answers as a fresh PC would (recorder/recorder.cpp).
    add_executable(tallwyn-recorder ${CMAKE_CURRENT_LIST_DIR}/windows/recorder/recorder.cpp)
    target_link_options(tallwyn-recorder PRIVATE -municode)
    target_link_libraries(tallwyn-recorder PRIVATE platform tallwyn_warnings)
    add_dependencies(desktop_tests tallwyn-recorder)

    # A program that exchanges packets with a peer on the Linux side through the stand-in
    # Wintun library (cmake/wintun.cmake), which lies beside it as wintun.dll. Built with
    # the desktop tests, so that the test group's build has it.
    add_executable(wintun_standin_check ${CMAKE_CURRENT_LIST_DIR}/windows/wintun-standin/check.cpp)
    set_target_properties(wintun_standin_check PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/wintun-standin)
    add_dependencies(desktop_tests wintun_standin_check)
    target_link_libraries(wintun_standin_check PRIVATE platform common tallwyn_warnings)
    add_dependencies(wintun_standin_check wintun_standin)
    find_program(TALLWYN_PYTHON python3)
    add_test(NAME wintun_standin
             COMMAND ${TALLWYN_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/windows/wintun-standin/peer.py
                     $<TARGET_FILE:wintun_standin_check>)
    set_tests_properties(wintun_standin PROPERTIES LABELS windows)
endif()
