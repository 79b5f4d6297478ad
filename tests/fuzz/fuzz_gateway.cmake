# The gateway's target. Its error values need std::expected, which clang 14 with
# libstdc++ 12 does not offer, so it is built with g++ (ASan, UBSan and trace-pc coverage
# on the gateway and lwIP) and run by fuzz_gateway_driver.cpp instead of libFuzzer.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Inside the g++ build: the target itself.
    set(FUZZ_GATEWAY_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                           -fno-omit-frame-pointer)
    add_library(fuzz_gateway_lib OBJECT ${LWIP_SOURCES} ${PROJECT_SOURCE_DIR}/sharing/gateway.cpp
                                        ${PROJECT_SOURCE_DIR}/sharing/netshare.cpp
                                        ${PROJECT_SOURCE_DIR}/lora/slip.cpp
                                        ${PROJECT_SOURCE_DIR}/lora/outbound.cpp)
    target_include_directories(fuzz_gateway_lib PUBLIC ${PROJECT_SOURCE_DIR})
    target_include_directories(fuzz_gateway_lib SYSTEM PUBLIC
        ${PROJECT_SOURCE_DIR}/sharing/lwip ${TALLWYN_LWIP_DIR}/src/include)
    target_compile_options(fuzz_gateway_lib PUBLIC ${FUZZ_GATEWAY_FLAGS}
                                            PRIVATE -fsanitize-coverage=trace-pc -w)
    target_link_libraries(fuzz_gateway_lib PUBLIC common)

    add_executable(fuzz_gateway ${CMAKE_CURRENT_LIST_DIR}/fuzz_gateway.cpp
                                ${CMAKE_CURRENT_LIST_DIR}/fuzz_gateway_driver.cpp)
    target_link_options(fuzz_gateway PRIVATE ${FUZZ_GATEWAY_FLAGS})
    target_link_libraries(fuzz_gateway PRIVATE fuzz_gateway_lib common tallwyn_warnings)
    add_custom_target(fuzz_all DEPENDS fuzz_gateway)
    return()
endif()

# In the clang build: a g++ build of this source tree beside it builds the target, which
# is copied here so that it runs with the libFuzzer targets.
include(ExternalProject)
set(FUZZ_GATEWAY_SANITIZE "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer")
ExternalProject_Add(fuzz_gateway_gcc
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    PREFIX ${CMAKE_BINARY_DIR}/gcc-fuzz-gateway
    BINARY_DIR ${CMAKE_BINARY_DIR}/gcc-fuzz-gateway/build
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
        -DCMAKE_CXX_COMPILER=g++
        -DCMAKE_C_COMPILER=gcc
        -DCMAKE_BUILD_TYPE=RelWithDebInfo
        -DTALLWYN_TESTS=OFF
        -DTALLWYN_TESTS_ONLY=ON
        -DTALLWYN_FUZZ=ON
        -DTALLWYN_LWIP_DIR=${TALLWYN_LWIP_DIR}
        -DCMAKE_CXX_FLAGS=${FUZZ_GATEWAY_SANITIZE}
        -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target fuzz_gateway
    INSTALL_COMMAND ${CMAKE_COMMAND} -E copy <BINARY_DIR>/tests/fuzz/fuzz_gateway
                    ${CMAKE_CURRENT_BINARY_DIR}/fuzz_gateway
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
add_dependencies(fuzz_all fuzz_gateway_gcc)
