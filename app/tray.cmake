# The tray's menu logic and its icon, plain code over the platform's tray.
if(NOT TARGET traylogic)
    add_library(traylogic STATIC ${CMAKE_CURRENT_LIST_DIR}/tray.cpp ${CMAKE_CURRENT_LIST_DIR}/icon.cpp
                              ${CMAKE_CURRENT_LIST_DIR}/trayhost.cpp)
    target_include_directories(traylogic PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(traylogic PUBLIC pageserver autostart common platform PRIVATE tallwyn_warnings)
endif()
