# The Wintun driver library carried inside the Windows executable. Without a path the
# build carries nothing and joining the network reports that.
set(TALLWYN_WINTUN_DLL "" CACHE FILEPATH "wintun.dll (x86-64) to carry in the Windows executable")

# tallwyn_embed_bytes(<target> <input file or empty> <header> <function>): adds to
# <target> a generated source whose <function>() returns the input's bytes.
function(tallwyn_embed_bytes target input header function)
    string(MAKE_C_IDENTIFIER "${function}" stem)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
    set(deps ${PROJECT_SOURCE_DIR}/cmake/embed-bytes.cmake)
    if(input)
        list(APPEND deps ${input})
    endif()
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DHEADER=${header}
                -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed-bytes.cmake
        DEPENDS ${deps}
        COMMENT "Embedding ${function}"
        VERBATIM)
    target_sources(${target} PRIVATE ${out})
endfunction()

if(WIN32)
    tallwyn_embed_bytes(platform "${TALLWYN_WINTUN_DLL}" platform/wintun.h tallwyn::platform::wintunDLL)
endif()
