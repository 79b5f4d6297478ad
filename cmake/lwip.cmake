# lwIP's core, built from the sources that scripts/deps/lwip.sh unpacks (never committed),
# with the gateway's own lwipopts.h and arch/cc.h.
set(TALLWYN_LWIP_DIR /opt/tallwyn/lwip-2.1.3 CACHE PATH "lwIP 2.1.3 sources (scripts/deps/lwip.sh)")
if(NOT EXISTS ${TALLWYN_LWIP_DIR}/src/core/tcp.c)
    message(FATAL_ERROR "lwIP sources not found in ${TALLWYN_LWIP_DIR}: run scripts/install-deps.sh")
endif()

# lwIP is C; pick the C compiler of the same family as the C++ one.
if(NOT CMAKE_C_COMPILER)
    if(CMAKE_CXX_COMPILER MATCHES "clang")
        set(CMAKE_C_COMPILER clang)
    else()
        set(CMAKE_C_COMPILER gcc)
    endif()
endif()
enable_language(C)

file(GLOB LWIP_SOURCES ${TALLWYN_LWIP_DIR}/src/core/*.c ${TALLWYN_LWIP_DIR}/src/core/ipv4/*.c)
list(APPEND LWIP_SOURCES ${PROJECT_SOURCE_DIR}/sharing/lwip/hooks.cpp)
add_library(lwip STATIC ${LWIP_SOURCES})
target_include_directories(lwip SYSTEM PUBLIC
    ${PROJECT_SOURCE_DIR}/sharing/lwip ${TALLWYN_LWIP_DIR}/src/include)
target_compile_options(lwip PRIVATE -w)
# The sanitizer variants instrument lwIP too: its memory is handed to our code.
string(REGEX MATCHALL "-fsanitize=[^ ]+|-fno-omit-frame-pointer" LWIP_SANITIZE "${CMAKE_CXX_FLAGS}")
if(LWIP_SANITIZE)
    target_compile_options(lwip PRIVATE ${LWIP_SANITIZE})
endif()
