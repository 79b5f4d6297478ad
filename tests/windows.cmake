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
    target_compile_options(desktop_tests PRIVATE -Wa,-mbig-obj)
    # The carried Wintun bytes the build was given (a stand-in in the Wine tests), so the
    # tests can compare what ensureWintun writes with the file itself.
    target_compile_definitions(desktop_tests PRIVATE TALLWYN_TEST_WINTUN_DLL="${TALLWYN_WINTUN_DLL}")
endif()
add_test(NAME desktop COMMAND desktop_tests)
set_tests_properties(desktop PROPERTIES LABELS ${TALLWYN_DESKTOP_LABEL})
