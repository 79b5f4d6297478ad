// parseNetStart on arbitrary result data: it either fails with one of its messages and
// leaves the info alone, or returns a host address of 10.73.0.0/16 and protocol 1 or 2.
#include <string_view>

#include "check.h"
#include "lora/improv.h"
#include "lora/netstart.h"

using namespace tallwyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    netStartInfo info;
    info.Node = "before";
    netStartError err = parseNetStart(byteView(data, size), info);
    if (err) {
        std::string text = err.text();
        std::string_view e = text;
        FUZZ_CHECK(e == "not a network-start result" || e == "truncated result" ||
                   e == "short result" || e.starts_with("unexpected address \"") ||
                   e.starts_with("board speaks network protocol \""));
        FUZZ_CHECK(info.Node == "before");
        return 0;
    }
    FUZZ_CHECK(size >= 2 && data[0] == cmdNetStart);
    FUZZ_CHECK(info.IP[0] == 10 && info.IP[1] == 73);
    FUZZ_CHECK(info.IP[2] >= 1 && info.IP[2] <= 254 && info.IP[3] >= 1 && info.IP[3] <= 254);
    FUZZ_CHECK(info.Proto == "1" || info.Proto == "2");
    FUZZ_CHECK(info.Node.size() <= 255);
    return 0;
}
