# The gateway with lwIP, all instrumented, for fuzz_gateway.cpp. The gateway's error
# values need std::expected, which clang 14 with libstdc++ 12 does not offer.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> e{1}; return *e - 1; }" TALLWYN_HAVE_EXPECTED)
if(NOT TALLWYN_HAVE_EXPECTED)
    message(WARNING "fuzz_gateway needs std::expected from the compiler; skipped")
    return()
endif()
add_library(fuzz_gateway_lib OBJECT ${LWIP_SOURCES} ${PROJECT_SOURCE_DIR}/sharing/gateway.cpp
                                    ${PROJECT_SOURCE_DIR}/common/log.cpp)
target_include_directories(fuzz_gateway_lib PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(fuzz_gateway_lib SYSTEM PUBLIC
    ${PROJECT_SOURCE_DIR}/sharing/lwip ${TALLWYN_LWIP_DIR}/src/include)
target_compile_options(fuzz_gateway_lib PUBLIC ${FUZZ_FLAGS} PRIVATE -fsanitize=fuzzer-no-link -w)
target_link_libraries(fuzz_gateway_lib PUBLIC boost_impl)

add_executable(fuzz_gateway fuzz_gateway.cpp)
target_compile_options(fuzz_gateway PRIVATE -fsanitize=fuzzer)
target_link_options(fuzz_gateway PRIVATE -fsanitize=fuzzer ${FUZZ_FLAGS})
target_link_libraries(fuzz_gateway PRIVATE fuzz_gateway_lib fuzz_pure boost_impl tallwyn_warnings)
add_dependencies(fuzz_all fuzz_gateway)
