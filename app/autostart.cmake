# The start-with-Windows switch, kept apart from the entry's own library.
if(NOT TARGET autostart)
    add_library(autostart STATIC ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp)
    target_include_directories(autostart PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(autostart PUBLIC common platform PRIVATE tallwyn_warnings)
endif()
