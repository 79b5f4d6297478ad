// wsReader on arbitrary client bytes: how the bytes are split into reads never changes
// the events, messages stay within the limit, and nothing follows a close or a failure.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "check.h"
#include "pageserver/wsreader.h"

using namespace tallwyn;

namespace {
// One reader event copied into owned values, so the event lists of two runs can be compared with
// ==.
struct ev {
    wsReader::kind what;
    std::string data;
    uint16_t code;
    bool operator==(const ev&) const = default;
};

// Pulls events until the input runs out or a close or failure arrives, handing the reader at most
// step bytes whenever it asks for more.
std::vector<ev> run(const uint8_t* data, size_t size, size_t step, size_t maxMessage) {
    wsReader rd(maxMessage, 512);
    std::vector<ev> out;
    size_t off = 0;
    for (;;) {
        auto e = rd.next();
        if (e.what == wsReader::kind::needMore) {
            if (off == size) break;
            auto room = rd.space();
            FUZZ_CHECK(!room.empty());
            // Bounded by the reader's free space, the step and the bytes left.
            size_t n = std::min({room.size(), step, size - off});
            std::memcpy(room.data(), data + off, n);
            rd.commit(n);
            off += n;
            continue;
        }
        // Data messages stay within maxMessage; every other event except a failure carries at most
        // 125 bytes.
        if (e.what == wsReader::kind::binary || e.what == wsReader::kind::text)
            FUZZ_CHECK(e.data.size() <= maxMessage);
        else if (e.what != wsReader::kind::fail)
            FUZZ_CHECK(e.data.size() <= 125);
        if (e.what == wsReader::kind::text) FUZZ_CHECK(validUTF8({e.data.data(), e.data.size()}));
        out.push_back({e.what, std::string(e.data.data(), e.data.size()), e.code});
        if (e.what == wsReader::kind::close || e.what == wsReader::kind::fail) {
            // After a close or a failure, the reader must yield nothing more.
            FUZZ_CHECK(rd.next().what == wsReader::kind::needMore);
            break;
        }
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // Limits run from 1 to 1985 bytes; a first byte of 3 gives 193.
    const size_t maxMessage = 1 + data[0] % 32 * 64;  // small limits reach the size checks
    const size_t step = 1 + data[1] % 29;
    data += 2, size -= 2;
    // A step of size + 1 hands over the input in as few reads as the buffer space allows.
    auto whole = run(data, size, size + 1, maxMessage);
    auto pieces = run(data, size, step, maxMessage);
    FUZZ_CHECK(whole == pieces);
    return 0;
}
