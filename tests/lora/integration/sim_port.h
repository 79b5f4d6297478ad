#pragma once

// A serial port opened the way the network join opens the board's port, with helpers
// that run one operation on it to completion within a time limit.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "lora/handshake.h"
#include "lora/slip.h"
#include "platform/serial.h"

namespace tallwyn::testsim {

struct simPort {
    boost::asio::io_context io;
    boost::asio::serial_port sp{io};

    explicit simPort(const std::string& path) {
        if (auto ec = platform::openSerialPort(sp, path, 115200))
            throw std::runtime_error("cannot open " + path + ": " + ec.message());
        (void)platform::setModemLinesOff(sp);
        (void)platform::discardInput(sp);
    }

    template <class T>
    std::optional<T> run(boost::asio::awaitable<T> op, std::chrono::milliseconds limit) {
        std::optional<T> out;
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            out = std::move(v);
        });
        io.restart();
        io.run_for(limit);
        return out;
    }

    Result<netStartInfo> handshake() {
        auto r = run(netHandshake(sp), std::chrono::seconds(15));
        if (!r) throw std::runtime_error("the handshake did not end");
        return *r;
    }

    void write(const bytes& b) { boost::asio::write(sp, boost::asio::buffer(b)); }

    // SLIP frames read until want have come or limit has passed; a read error is
    // returned as the error.
    Result<std::vector<bytes>> frames(size_t want, std::chrono::milliseconds limit) {
        auto op = [this, want, limit]() -> boost::asio::awaitable<Result<std::vector<bytes>>> {
            auto io = serialHandshakeIO(sp);
            slipDecoder dec(600);
            std::vector<bytes> got;
            std::array<uint8_t, 4096> buf;
            auto until = std::chrono::steady_clock::now() + limit;
            while (got.size() < want && std::chrono::steady_clock::now() < until) {
                auto n = co_await io.read(buf, std::chrono::milliseconds(50));
                if (!n) co_return std::unexpected(n.error());
                for (auto& f : dec.feed(std::span<const uint8_t>(buf).first(*n)))
                    got.push_back(std::move(f));
            }
            co_return got;
        };
        auto r = run(op(), limit + std::chrono::seconds(2));
        if (!r) throw std::runtime_error("reading frames did not end");
        return *r;
    }
};

}  // namespace tallwyn::testsim
