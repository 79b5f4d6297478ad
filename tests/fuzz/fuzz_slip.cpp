// slipDecoder::feed on arbitrary streams: chunking never changes the frames, every frame
// is within bounds, and each re-encodes to a stream that decodes to itself.
#include "check.h"
#include "lora/slip.h"

using namespace tallwyn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int64_t max = 1 + data[0] % 64 * 10;  // small limits reach the overflow path
    const size_t step = 1 + data[1] % 17;
    byteView stream(data + 2, size - 2);

    slipDecoder whole(max);
    auto frames = whole.feed(stream);

    slipDecoder chunked(max);
    std::vector<bytes> again;
    for (size_t off = 0; off < stream.size(); off += step)
        for (auto& f : chunked.feed(stream.subspan(off, std::min(step, stream.size() - off))))
            again.push_back(std::move(f));
    FUZZ_CHECK(again == frames);

    for (const auto& f : frames) {
        FUZZ_CHECK(!f.empty());
        FUZZ_CHECK(static_cast<int64_t>(f.size()) <= max);
        bytes enc = slipEncode(f);
        FUZZ_CHECK(enc.size() >= f.size() + 2 && enc.size() <= 2 * f.size() + 2);
        slipDecoder d(max);
        auto back = d.feed(enc);
        FUZZ_CHECK(back.size() == 1 && back[0] == f);
    }
    return 0;
}
