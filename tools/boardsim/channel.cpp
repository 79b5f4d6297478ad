/*
 * Estimates frame airtimes and queues frames on one shared channel, each starting once the frame
 * before it has left.
 */
#include "tools/boardsim/channel.h"

#include <algorithm>
#include <cmath>

namespace tallwyn::boardsim {

std::chrono::nanoseconds airtimeOf(int64_t len, int64_t fullMs, int64_t smallMs) {
    int64_t n = std::max<int64_t>(len, 24) - 24;
    // For a 100-byte packet at 400 and 60 ms: 60 + 76*340/223, about 175.9 ms.
    int64_t ns = smallMs * 1'000'000 + n * (fullMs - smallMs) * 1'000'000 / 223;
    return std::chrono::nanoseconds(std::max<int64_t>(ns, 0));
}

channelModel::clock::time_point channelModel::submit(clock::time_point now,
                                                     std::chrono::nanoseconds airtime) {
    auto scaled = std::chrono::nanoseconds(
        static_cast<int64_t>(std::llround(static_cast<double>(airtime.count()) * factor_)));
    lastStart_ = std::max(now, freeAt_);
    freeAt_ = lastStart_ + scaled;
    return freeAt_;
}

}  // namespace tallwyn::boardsim
