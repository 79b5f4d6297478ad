#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tallwyn {

inline const std::vector<int> helperPorts = {47321, 47322, 47323, 47324, 47325};

// Recognised by identity: Error::is(errAlreadyRunning).
extern const void* const errAlreadyRunning;
Error alreadyRunningError();

struct listenResult {
    std::unique_ptr<boost::asio::ip::tcp::acceptor> listener;
    int port = 0;
    std::optional<Error> err;
};

// Takes the first free helper port on 127.0.0.1, or finds a running instance. With
// `retryUnanswered`, a port whose occupant gave no answer at all is bound once more
// before moving on: an instance handing its port over may close it between our bind
// and our probe.
listenResult listen(boost::asio::io_context& io, const std::vector<int>& ports = helperPorts,
                    bool retryUnanswered = false);
listenResult listenTakeover(boost::asio::io_context& io, std::chrono::milliseconds wait,
                            const std::vector<int>& ports = helperPorts);

// Asks "host:port" over HTTP whether Tallwyn Link serves it (500 ms for the whole exchange).
bool probeIsHelper(const std::string& address);

enum class probeAnswer { helper, other, none };
// The same probe, telling an occupant that answered as something else from no answer.
probeAnswer probeHelper(const std::string& address);

}  // namespace tallwyn
