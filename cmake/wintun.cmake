# The Wintun driver library carried inside the Windows executable. Without a path the
# build carries nothing and joining the network reports that.
set(TALLWYN_WINTUN_DLL "" CACHE FILEPATH "wintun.dll (x86-64) to carry in the Windows executable")
option(TALLWYN_WINTUN_STANDIN
       "Tests only: carry the loopback stand-in for wintun.dll instead (never for a release)" OFF)

# tallwyn_embed_bytes(<target> <input file or empty> <header> <function> [<producer>]):
# adds to <target> a generated source whose <function>() returns the input's bytes;
# <producer> is the target that builds the input, when the build makes it.
function(tallwyn_embed_bytes target input header function)
    string(MAKE_C_IDENTIFIER "${function}" stem)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
    set(deps ${PROJECT_SOURCE_DIR}/cmake/embed-bytes.cmake)
    if(input)
        list(APPEND deps ${input})
    endif()
    list(APPEND deps ${ARGN})
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DHEADER=${header}
                -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed-bytes.cmake
        DEPENDS ${deps}
        COMMENT "Embedding ${function}"
        VERBATIM)
    target_sources(${target} PRIVATE ${out})
endfunction()

if(WIN32 AND (TALLWYN_TESTS OR TALLWYN_WINTUN_STANDIN))
    # A stand-in for the Wintun library that carries the adapter's packets over loopback
    # UDP, for tests under Wine (tests/windows/wintun-standin). It lands in a folder of
    # its own as wintun.dll: the desktop tests write and remove a file of that name
    # beside themselves.
    add_library(wintun_standin SHARED
                ${PROJECT_SOURCE_DIR}/tests/windows/wintun-standin/standin.cpp)
    set_target_properties(wintun_standin PROPERTIES
        OUTPUT_NAME wintun PREFIX ""
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/wintun-standin)
    target_compile_definitions(wintun_standin PRIVATE
        _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
    target_link_libraries(wintun_standin PRIVATE ws2_32 iphlpapi tallwyn_warnings)
    target_link_options(wintun_standin PRIVATE -static -s)
endif()

if(WIN32)
    if(TALLWYN_WINTUN_STANDIN)
        tallwyn_embed_bytes(platform "$<TARGET_FILE:wintun_standin>" platform/wintun.h
                            tallwyn::platform::wintunDLL wintun_standin)
    else()
        tallwyn_embed_bytes(platform "${TALLWYN_WINTUN_DLL}" platform/wintun.h
                            tallwyn::platform::wintunDLL)
    endif()
endif()
