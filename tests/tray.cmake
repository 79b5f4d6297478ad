# The tray's menu logic over a recording tray, its icon, tray mode's wiring and the session
# autostart entry. (Under Windows the tray itself is tested in desktop_tests.)
include(${PROJECT_SOURCE_DIR}/app/autostart.cmake)
include(${PROJECT_SOURCE_DIR}/app/tray.cmake)

if(NOT WIN32)
    file(GLOB TRAY_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/tray/*.cpp)
    add_executable(tray_tests ${TRAY_TEST_SOURCES})
    target_include_directories(tray_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
    target_link_libraries(tray_tests PRIVATE traylogic autostart pageserver gmock_main tallwyn_warnings)
    add_test(NAME tray COMMAND tray_tests)
    set_tests_properties(tray PROPERTIES LABELS unit)
endif()
