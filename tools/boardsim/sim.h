#pragma once

// The simulator: one pseudo-terminal per board, the shared radio channel, and the
// control commands that tests and demos use.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tools/boardsim/board.h"
#include "tools/boardsim/channel.h"

namespace tallwyn::boardsim {

struct simOptions {
    double timeFactor = 1.0;
    int busyAt = 3;       // a board's backlog at which it sends busy notices
    int queueLimit = 8;   // the largest backlog; further frames are dropped
    std::string dir;      // where the per-board symlinks go; none when empty
    std::string control;  // Unix socket path for control commands; none when empty
    bool useStdin = true;
    bool verbose = false;
    double loss = 0;     // share of frames lost on the air, per receiver
    std::string airLog;  // file that gets one line per frame put on the air; none when empty
    // Each air-log line starts with the wall-clock time, so it lines up with packet captures.
    bool airLogTimes = false;
};

class simulator {
  public:
    simulator(boost::asio::io_context& io, simOptions opt, std::vector<boardSettings> boards);
    ~simulator();

    // Creates the pseudo-terminals and links and starts every task; prints one line per
    // board and then "ready". Returns an error text, empty on success.
    std::string start();
    // Runs one control command and returns its one-line answer.
    std::string command(std::string_view line);
    void stop();

  private:
    struct board {
        int index = 0;
        boardLogic logic;
        ip4 addr{};
        int slaveFd = -1;  // kept open so the master never sees a hang-up between users
        std::unique_ptr<boost::asio::posix::stream_descriptor> master;
        // Masters of earlier plug-ins, kept until the end so their readers finish cleanly.
        std::vector<std::unique_ptr<boost::asio::posix::stream_descriptor>> retired;
        std::string ptyPath;
        std::string link;
        bool plugged = false;
        std::deque<bytes> out;
        size_t outBytes = 0;
        bool writing = false;
        int backlog = 0;  // own frames waiting for or on the air

        explicit board(boardSettings s) : logic(std::move(s)) {}
    };
    struct inFlight {
        channelModel::clock::time_point end;
        int from;
        radioFrame frame;
    };

    std::string openPty(board& b);
    boost::asio::awaitable<void> reader(board& b);
    boost::asio::awaitable<void> writer(board& b);
    boost::asio::awaitable<void> airLoop();
    boost::asio::awaitable<void> stdinLoop();
    boost::asio::awaitable<void> controlLoop();
    boost::asio::awaitable<void> controlSession(boost::asio::local::stream_protocol::socket conn);

    void toPC(board& b, const bytes& data);
    void transmit(board& from, radioFrame f);
    void deliver(const inFlight& f);
    void unplug(board& b);
    std::string plug(board& b);
    board* find(std::string_view ref);
    void log(const std::string& line) const;

    boost::asio::io_context& io_;
    simOptions opt_;
    std::vector<std::unique_ptr<board>> boards_;
    channelModel channel_;
    std::deque<inFlight> air_;
    boost::asio::steady_timer airTimer_;
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
    bool stopped_ = false;
    std::mt19937 rng_{47330};
    std::FILE* airLog_ = nullptr;
};

}  // namespace tallwyn::boardsim
