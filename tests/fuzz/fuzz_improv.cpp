// improvScanner::feed on arbitrary streams: chunking never changes the packets found, and
// every packet found is rebuilt byte for byte by improvPacket and found again.
#include "check.h"
#include "lora/improv.h"

using namespace tallwyn;

namespace {
// Feeds the stream in chunks of step bytes. After each chunk, feed() with no argument is called
// until it returns nothing, draining packets already buffered.
std::vector<improvMsg> scan(byteView stream, size_t step) {
    improvScanner sc;
    std::vector<improvMsg> out;
    for (size_t off = 0; off < stream.size(); off += step)
        for (auto m = sc.feed(stream.subspan(off, std::min(step, stream.size() - off))); m;
             m = sc.feed())
            out.push_back(std::move(*m));
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // Chunk size of 1 to 31 from the first byte, so 40 gives 10.
    const size_t step = 1 + data[0] % 31;
    byteView stream(data + 1, size - 1);
    // One chunk holds the whole stream; an empty stream uses step 1, which avoids a zero step.
    auto whole = scan(stream, stream.size() ? stream.size() : 1);
    auto chunked = scan(stream, step);
    FUZZ_CHECK(whole.size() == chunked.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        FUZZ_CHECK(whole[i].type == chunked[i].type && whole[i].data == chunked[i].data);
        FUZZ_CHECK(whole[i].data.size() <= 255);
        // Rebuilding adds 11 bytes of framing around the data, and a fresh scanner must find the
        // same packet in the result.
        bytes p = improvPacket(whole[i].type, whole[i].data);
        FUZZ_CHECK(p.size() == whole[i].data.size() + 11);
        improvScanner sc;
        auto m = sc.feed(p);
        FUZZ_CHECK(m && m->type == whole[i].type && m->data == whole[i].data);
    }
    return 0;
}
