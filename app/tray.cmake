# The tray's menu logic, its icon and tray mode's wiring, plain code over the platform's tray.
if(NOT TARGET traylogic)
    if(WIN32)
        set(TRAYHOST_SYSTEM ${CMAKE_CURRENT_LIST_DIR}/trayhost_windows.cpp)
    else()
        set(TRAYHOST_SYSTEM ${CMAKE_CURRENT_LIST_DIR}/trayhost_linux.cpp)
    endif()
    add_library(traylogic STATIC ${CMAKE_CURRENT_LIST_DIR}/tray.cpp ${CMAKE_CURRENT_LIST_DIR}/icon.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/trayhost.cpp ${TRAYHOST_SYSTEM})
    target_include_directories(traylogic PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(traylogic PUBLIC pageserver autostart common platform PRIVATE tallwyn_warnings)
endif()
