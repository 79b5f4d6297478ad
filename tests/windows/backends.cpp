/*
 * Lists the registry backends for the parameterised tests: the in-memory one everywhere, plus the
 * real one on Windows.
 */
#include "windows/memregistry.h"

namespace tallwyn::testing {

#ifdef _WIN32
std::unique_ptr<regBackend> makeWindowsBackend();  // platform/windows/tests
#endif

std::vector<backendFactory> regBackends() {
    std::vector<backendFactory> out{{"memory", [] { return std::make_unique<memRegistry>(); }}};
#ifdef _WIN32
    out.push_back({"windows", makeWindowsBackend});
#endif
    return out;
}

}  // namespace tallwyn::testing
