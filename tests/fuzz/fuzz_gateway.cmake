# The gateway's target. Its error values need std::expected, which clang 14 with
# libstdc++ 12 does not offer, so it is built with g++ in the sanitizer build (ASan, UBSan,
# and trace-pc coverage on the gateway and lwIP) and run by fuzz_gateway_driver.cpp
# instead of libFuzzer.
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

# In the clang build nothing: the sanitizer build (linux-asan, g++) builds the target
# beside its tests, reusing what it has compiled, and the fuzz group runs it from there.
