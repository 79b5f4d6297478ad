// tallwyn-boardsim: simulated radio boards on pseudo-terminals, for tests, demos and
// trying the LoRa network without hardware.

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tools/boardsim/sim.h"

using namespace tallwyn::boardsim;

namespace {

const char* usage =
    "usage: tallwyn-boardsim [options] [BOARD ...]\n"
    "\n"
    "Creates one pseudo-terminal per simulated radio board and prints, per board, its\n"
    "address and the path to open as its serial port, then \"ready\".\n"
    "\n"
    "options:\n"
    "  -boards N         N boards at 10.73.1.1 .. 10.73.1.N (default 2 when no BOARD given)\n"
    "  -dir DIR          also link each board's port as DIR/board1, DIR/board2, ...\n"
    "  -time-factor F    scale of every airtime: 1 real time (default), 0 instant\n"
    "  -busy N           backlog at which a board sends busy notices (default 3)\n"
    "  -queue N          largest backlog of a board; more frames are dropped (default 8)\n"
    "  -loss F           share of frames lost on the air, 0 to 1 (default 0)\n"
    "  -air-log FILE     write each frame put on the air as a line: board, packet in hex\n"
    "  -air-log-times    start each air-log line with the time (s since 1970, wall clock)\n"
    "  -control PATH     accept control commands on a Unix socket at PATH\n"
    "  -no-stdin         do not read control commands from standard input\n"
    "  -v                log what happens on standard error\n"
    "\n"
    "BOARD: an address and settings, comma-separated, for example\n"
    "  10.73.1.2,name=alpha,proto=2,full=400,small=60\n"
    "  keys: ip, name, proto, full, small (airtimes; both empty: not reported),\n"
    "        answer=yes|refuse|mute, code (refusal code), boot (text sent before the\n"
    "        first answer; \\n \\r \\xHH escapes), after=N (answer from attempt N), ack=yes|no\n"
    "\n"
    "control commands (one per line; one answer line each, \"ok ...\" or \"error ...\"):\n"
    "  stats BOARD | unplug BOARD | plug BOARD | set BOARD key=value,... | inject BOARD HEX\n"
    "  loss SHARE | ping | quit\n"
    "  BOARD is the board's number or its address.\n";

// Prints the message and the usage to standard error and exits with status 2, apart from the
// status 1 of a failed start.
[[noreturn]] void bad(const std::string& msg) {
    std::fprintf(stderr, "tallwyn-boardsim: %s\n\n%s", msg.c_str(), usage);
    std::exit(2);
}

}  // namespace

// Options and boards may come in any order, and every argument that does not start with a dash is
// one board.
int main(int argc, char** argv) {
    tallwyn::platform::initProcess();
    auto args = tallwyn::platform::commandLineArgs(argc, argv);
    simOptions opt;
    std::vector<boardSettings> boards;
    int count = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument as this option's value and moves i past it, so it is not read
        // again as an option or a board.
        auto value = [&]() -> std::string {
            if (i + 1 >= args.size()) bad(a + " needs a value");
            return args[++i];
        };
        // The whole value must parse as a number within lo to hi. The integer options truncate it,
        // so -boards 2.5 gives 2.
        auto number = [&](double lo, double hi) {
            std::string v = value();
            char* end = nullptr;
            double d = std::strtod(v.c_str(), &end);
            if (v.empty() || *end != 0 || d < lo || d > hi) bad("bad value for " + a + ": " + v);
            return d;
        };
        // Help goes to standard output with status 0, unlike the errors.
        if (a == "-h" || a == "-help" || a == "--help") {
            std::fputs(usage, stdout);
            return 0;
        } else if (a == "-boards") {
            count = static_cast<int>(number(1, 254));
        } else if (a == "-dir") {
            opt.dir = value();
        } else if (a == "-time-factor") {
            opt.timeFactor = number(0, 1000);
        } else if (a == "-busy") {
            opt.busyAt = static_cast<int>(number(1, 1000));
        } else if (a == "-queue") {
            opt.queueLimit = static_cast<int>(number(1, 1000));
        } else if (a == "-air-log") {
            opt.airLog = value();
        } else if (a == "-air-log-times") {
            opt.airLogTimes = true;
        } else if (a == "-loss") {
            opt.loss = number(0, 1);
        } else if (a == "-control") {
            opt.control = value();
        } else if (a == "-no-stdin") {
            opt.useStdin = false;
        } else if (a == "-v") {
            opt.verbose = true;
        } else if (!a.empty() && a[0] == '-') {
            bad("unknown option " + a);
        } else {
            boardSettings s;
            if (auto err = s.apply(a); !err.empty()) bad("board " + a + ": " + err);
            boards.push_back(std::move(s));
        }
    }
    // The two default boards appear only when neither a BOARD nor -boards was given.
    if (boards.empty() && count == 0) count = 2;
    // Numbered boards come after the explicit ones, so they take the later board numbers.
    for (int k = 1; k <= count; ++k) {
        boardSettings s;
        s.ip = "10.73.1." + std::to_string(k);
        boards.push_back(std::move(s));
    }

    boost::asio::io_context io;
    // start prints each board and then "ready". A failure there ends the program with status 1
    // before any of its coroutines has run.
    simulator sim(io, opt, std::move(boards));
    if (auto err = sim.start(); !err.empty()) {
        std::fprintf(stderr, "tallwyn-boardsim: %s\n", err.c_str());
        return 1;
    }
    // run below returns once the simulator stops, whether by one of these signals, a quit command
    // or the end of standard input, because stop stops this io_context.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) sim.stop();
    });
    io.run();
    return 0;
}
