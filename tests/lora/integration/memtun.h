/*
 * Provides an in-memory TUN device for the bridge tests. Packets passed to send wait in a 64-slot
 * channel until readBatch hands them to the bridge, one per batch. Packets the bridge writes are
 * copied into written for the test to inspect. close marks the device closed, sets the caller's
 * flag and closes the channel.
 */
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "lora/slip.h"
#include "platform/tun.h"

namespace tallwyn::testsim {

namespace asio = boost::asio;

// A TUN device in memory: the test plays the system's side.
class memTun : public platform::tunDevice {
  public:
    // `closedFlag` outlives the device, which ends with its bridge.
    memTun(asio::any_io_executor ex, bool& closedFlag) : closedFlag_(closedFlag), in_(ex, 64) {}

    // This name is the one that appears in the bridge's join log line.
    Result<std::string> name() override { return std::string("mem0"); }
    size_t batchSize() const override { return 4; }
    asio::awaitable<Status> readBatch(std::vector<std::vector<uint8_t>>& packets) override {
        auto got = co_await in_.async_receive(asio::as_tuple(asio::use_awaitable));
        // An error from the channel, such as after close, is reported as a closed device.
        if (std::get<0>(got)) co_return fail("device closed");
        packets.clear();
        packets.push_back(std::move(std::get<1>(got)));
        co_return Status{};
    }
    Status writeBatch(const std::vector<std::span<const uint8_t>>& packets) override {
        if (closed) return fail("device closed");
        for (auto p : packets) written.emplace_back(p.begin(), p.end());
        return {};
    }
    void close() override {
        closed = true;
        closedFlag_ = true;
        in_.close();
    }

    // A packet an application on this PC sends.
    void send(bytes p) { in_.try_send(boost::system::error_code{}, std::move(p)); }

    bool closed = false;
    std::vector<bytes> written;

  private:
    bool& closedFlag_;
    // Holds up to 64 packets that the test has sent and the bridge has not yet read.
    asio::experimental::channel<void(boost::system::error_code, bytes)> in_;
};

}  // namespace tallwyn::testsim
