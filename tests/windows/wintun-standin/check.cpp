// Creates the adapter through our TUN layer over the stand-in library beside this
// program, sends one packet and waits for the answer of the peer on the Linux side.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <string>

#include "platform/tun.h"

int main() {
    namespace asio = boost::asio;
    asio::io_context io;
    auto dev = tallwyn::platform::createTun(io.get_executor(), "Tallwyn-LoRa", "Tallwyn", 576);
    if (!dev) {
        std::printf("create: %s\n", dev.error().msg.c_str());
        return 1;
    }
    // The bridge configures the adapter by this name, so it must be there.
    auto name = (*dev)->name();
    if (!name) {
        std::printf("name: %s\n", name.error().msg.c_str());
        return 1;
    }
    std::printf("name: %s\n", name->c_str());

    const char raw[] = "E\x00\x00\x1chello from windows";
    const std::string hello(raw, sizeof raw - 1);
    std::vector<uint8_t> out(hello.begin(), hello.end());
    if (auto st = (*dev)->writeBatch({out}); !st) {
        std::printf("write: %s\n", st.error().msg.c_str());
        return 1;
    }
    std::vector<std::vector<uint8_t>> in;
    auto read = asio::co_spawn(io, (*dev)->readBatch(in), asio::use_future);
    io.run_for(std::chrono::seconds(20));
    if (read.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        std::printf("read: nothing within 20 s\n");
        return 1;
    }
    if (auto st = read.get(); !st) {
        std::printf("read: %s\n", st.error().msg.c_str());
        return 1;
    }
    for (const auto& p : in) std::printf("received: %s\n", std::string(p.begin(), p.end()).c_str());
    (*dev)->close();
    return in.size() == 1 && std::string(in[0].begin(), in[0].end()) == "reply to " + hello ? 0 : 1;
}
