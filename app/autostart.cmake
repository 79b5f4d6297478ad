# The start-with-the-session switch, kept apart from the entry's own library.
if(NOT TARGET autostart)
    if(WIN32)
        set(AUTOSTART_DEFAULT ${CMAKE_CURRENT_LIST_DIR}/autostart_windows.cpp)
    else()
        set(AUTOSTART_DEFAULT ${CMAKE_CURRENT_LIST_DIR}/autostart_linux.cpp)
    endif()
    add_library(autostart STATIC ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/autostart_xdg.cpp ${AUTOSTART_DEFAULT})
    target_include_directories(autostart PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(autostart PUBLIC common platform PRIVATE tallwyn_warnings)
endif()
