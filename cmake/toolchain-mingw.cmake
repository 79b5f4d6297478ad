# Cross-compiles the Windows (x86-64) executable and tests with Debian's mingw-w64,
# the posix thread model (std::thread, std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(TALLWYN_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TALLWYN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TALLWYN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TALLWYN_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TALLWYN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Boost is header-only here and shared with the host, but /usr/include must never be on
# the include path: glibc's headers would shadow mingw's. A folder holding only a link
# to the Boost headers gives the compiler Boost and nothing else.
set(TALLWYN_BOOST_SHIM ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${TALLWYN_BOOST_SHIM}/boost)
    file(MAKE_DIRECTORY ${TALLWYN_BOOST_SHIM})
    file(CREATE_LINK /usr/include/boost ${TALLWYN_BOOST_SHIM}/boost SYMBOLIC)
endif()
set(CMAKE_CXX_FLAGS_INIT "-isystem ${TALLWYN_BOOST_SHIM}")

# Everything static: no libstdc++, libgcc or libwinpthread DLL beside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT "-s")

# Tests run under Wine.
find_program(TALLWYN_WINE wine)
if(TALLWYN_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TALLWYN_WINE})
endif()
