#pragma once

// The shared radio channel of the simulated boards: one frame on the air at a time,
// each for its airtime estimate, scaled by a time factor.

#include <chrono>
#include <cstdint>

namespace tallwyn::boardsim {

// Airtime of a frame carrying len packet bytes: small + (len - 24) * (full - small) / 223
// milliseconds, len taken as at least 24.
std::chrono::nanoseconds airtimeOf(int64_t len, int64_t fullMs, int64_t smallMs);

class channelModel {
  public:
    using clock = std::chrono::steady_clock;

    // factor scales every airtime: 1 is real time, 0 makes the channel instant.
    explicit channelModel(double factor) : factor_(factor < 0 ? 0 : factor) {}

    // Reserves the channel for a frame submitted at now: it goes on the air when the
    // frames before it have left, and the returned time is when it has left too.
    clock::time_point submit(clock::time_point now, std::chrono::nanoseconds airtime);

    double factor() const { return factor_; }
    clock::time_point freeAt() const { return freeAt_; }
    // When the frame of the last submit goes on the air.
    clock::time_point lastStart() const { return lastStart_; }

  private:
    double factor_;
    clock::time_point freeAt_{};
    clock::time_point lastStart_{};
};

}  // namespace tallwyn::boardsim
