// The network bridge in this process: real pseudo-terminals from the board simulator,
// an in-memory TUN device in place of the system's, and doubles for the platform calls
// that need administrator rights.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <deque>

#include "../packets.h"
#include "boardsim_process.h"
#include "lora/netbridge.h"
#include "memtun.h"
#include "tests/support/logcapture.h"

using namespace tallwyn;
using namespace std::chrono_literals;
using tallwyn::testsim::boardSim;
using tallwyn::testsim::memTun;
namespace asio = boost::asio;
namespace tp = tallwyn::testpkt;

namespace {

// One server with its network slot, joined through the simulator's board `board`.
struct node {
    // Every node in a test shares this io_context, so running the loop for one node also moves the
    // other node's bridge.
    asio::io_context& io;
    server srv;
    netLink link;
    memTun* tun = nullptr;  // valid while joined
    // tunMade and tunClosed together show whether an adapter was left open: a created memTun sets
    // tunClosed through its close.
    bool tunMade = false;
    bool tunClosed = false;
    // When useFakeClock is set this is the bridge's clock, and a test moves it forward by hand to
    // cross time windows without waiting.
    std::chrono::steady_clock::time_point fakeNow{};
    bool useFakeClock = false;

    // Starts from the real platform operations and replaces those that need rights or system
    // devices. Elevation is always reported, ports are listed from `ports`, the adapter is a
    // memTun, and configuring it always succeeds.
    node(asio::io_context& io, asio::thread_pool& pool, std::vector<portInfo> ports)
        : io(io), srv(io, "test", {}, {}, false), link(srv, realNetOps(io, pool)) {
        link.ops.isElevated = [] { return true; };
        link.ops.listPorts = [ports]() -> Result<std::vector<portInfo>> { return ports; };
        link.ops.createTun =
            [this](asio::any_io_executor ex) -> Result<std::unique_ptr<platform::tunDevice>> {
            // tunClosed is passed by reference because the memTun is destroyed with its bridge,
            // while the flag must still be readable afterwards.
            auto t = std::make_unique<memTun>(ex, tunClosed);
            tun = t.get();
            tunMade = true;
            return t;
        };
        link.ops.configureAdapter = [](const std::string&, const ip4&) { return Status{}; };
        link.ops.now = [this] { return useFakeClock ? fakeNow : std::chrono::steady_clock::now(); };
    }
    // Leaving on destruction frees the port and adapter before a loop builds its next node.
    // Leaving when not joined does nothing, as StatusJoinedAndNot checks.
    ~node() { run(link.netLeave("left")); }

    template <class T>
    T run(asio::awaitable<T> op, std::chrono::milliseconds limit = 15s) {
        std::optional<T> out;
        asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
            if (e) std::rethrow_exception(e);
            out = std::move(v);
        });
        auto until = std::chrono::steady_clock::now() + limit;
        while (!out && std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_for(10ms);
        }
        if (!out) throw std::runtime_error("the operation did not end");
        return std::move(*out);
    }
    void run(asio::awaitable<void> op, std::chrono::milliseconds limit = 15s) {
        // A void awaitable's completion handler takes no value, so op is wrapped to yield true and
        // reuse the value overload.
        auto wrap = [](asio::awaitable<void> o) -> asio::awaitable<bool> {
            co_await std::move(o);
            co_return true;
        };
        run(wrap(std::move(op)), limit);
    }
    // Runs the loop until pred holds or the limit passes.
    bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred() && std::chrono::steady_clock::now() < end) {
            io.restart();
            io.run_for(10ms);
        }
        // pred is checked once more after the loop, so the result is correct even when the last
        // slice made it true just as time ran out.
        return pred();
    }

    Status join(const std::string& port) { return run(link.netJoin(port)); }
    boost::json::object status() { return toJSON(link.netStatus()).as_object(); }
    // True whenever any owner holds the port, whether a page or the bridge itself.
    bool owned(const std::string& port) { return srv.ports()->ownerName(port).has_value(); }
};

portInfo port(std::string name, bool likely, bool usb) {
    portInfo p;
    p.Name = std::move(name);
    p.Likely = likely;
    p.IsUSB = usb;
    return p;
}

// The keys keep the object's own order, so the status tests check the order of the fields as well
// as their names.
std::vector<std::string> keys(const boost::json::object& o) {
    std::vector<std::string> k;
    for (const auto& kv : o) k.emplace_back(kv.key());
    return k;
}

class Bridge : public ::testing::Test {
  protected:
    asio::io_context io;
    asio::thread_pool pool{2};
    // Collects the log text that the tests search for exact messages.
    tallwyn::testing::logCapture logs;
};

}  // namespace

TEST_F(Bridge, PickNetPortOrderAndMessages) {
    struct Case {
        const char* what;
        std::vector<portInfo> ports;
        std::vector<std::string> busy;  // held by a page
        std::string want;               // the port, or the error
    } cases[] = {
        {"a known adapter before an earlier plain USB port",
         {port("/dev/ttyUSB0", false, true), port("/dev/ttyACM0", true, true)},
         {},
         "/dev/ttyACM0"},
        {"a known adapter held by a page gives way to a free USB port",
         {port("/dev/ttyACM0", true, true), port("/dev/ttyUSB1", false, true)},
         {"/dev/ttyACM0"},
         "/dev/ttyUSB1"},
        {"every candidate busy: the last busy one of the second pass",
         {port("/dev/ttyACM0", true, true), port("/dev/ttyUSB1", false, true)},
         {"/dev/ttyACM0", "/dev/ttyUSB1"},
         "/dev/ttyUSB1 is in use by the page from localhost; disconnect it there first"},
        {"no USB port at all",
         {port("/dev/ttyS0", false, false)},
         {},
         "no Tallwyn board found: plug one in over USB"},
    };
    // Each case gets a fresh node with its own port list. The page claims the busy ports before
    // picking and releases them afterward, so the next case starts with every port free.
    for (const auto& c : cases) {
        node n(io, pool, c.ports);
        portOwner page(n.srv.ports(), "http://localhost");
        for (const auto& b : c.busy) ASSERT_TRUE(n.srv.claim(b, page));
        auto got = n.run(n.link.pickNetPort());
        // A success yields the chosen port name and a failure yields its message, so one want
        // string covers both outcomes.
        EXPECT_EQ(got ? *got : got.error().msg, c.want) << c.what;
        for (const auto& b : c.busy) n.srv.release(b, page);
    }
}

// Every way a join can fail: the exact message, the error in the status, no adapter left
// open, the port not claimed.
TEST_F(Bridge, JoinFailures) {
    // Board 2 opens and answers but refuses network mode, which gives a port that fails only at
    // the handshake.
    boardSim sim({"-time-factor", "0", "10.73.1.1", "10.73.1.2,answer=refuse"});
    const std::string good = sim.board(1, "pty"), refusing = sim.board(2, "pty");
    struct Case {
        const char* what;
        std::string port;
        std::function<void(node&)> arrange;
        std::string want;
        bool pageHolds = false;
    } cases[] = {
        {"not elevated", good, [](node& n) { n.link.ops.isElevated = [] { return false; }; },
         "joining the LoRa network needs administrator rights"},
        {"port held by a page", good, [](node&) {},
         good + " is in use by the page from localhost; disconnect it there first", true},
        {"port will not open", "/dev/tallwyn-no-such-port", [](node&) {},
         "cannot open /dev/tallwyn-no-such-port: No such file or directory"},
        {"board refuses", refusing, [](node&) {},
         "the board refused network mode (file transfer bridge on?)"},
        {"driver missing", good,
         [](node& n) { n.link.ops.ensureDriver = [] { return Status(fail("no driver here")); }; },
         "no driver here"},
        {"adapter creation fails", good,
         [](node& n) {
             n.link.ops.createTun =
                 [](asio::any_io_executor) -> Result<std::unique_ptr<platform::tunDevice>> {
                 return fail("Access is denied.");
             };
         },
         "cannot create the network adapter: Access is denied."},
        {"adapter configuration fails", good,
         [](node& n) {
             n.link.ops.configureAdapter = [](const std::string&, const ip4&) {
                 return Status(fail("ip address add: exit status 2: RTNETLINK answers: denied"));
             };
         },
         "ip address add: exit status 2: RTNETLINK answers: denied"},
    };
    for (const auto& c : cases) {
        node n(io, pool, {});
        // arrange runs before the join so each case's fault replaces one platform operation on a
        // node otherwise built the same way.
        c.arrange(n);
        portOwner page(n.srv.ports(), "http://localhost");
        if (c.pageHolds) {
            ASSERT_TRUE(n.srv.claim(c.port, page));
        }
        auto st = n.join(c.port);
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().msg, c.want) << c.what;
        auto s = n.status();
        EXPECT_FALSE(s.at("active").as_bool()) << c.what;
        EXPECT_EQ(s.at("error").as_string(), c.want) << c.what;
        // Equality holds both when no adapter was created and when one was created and then
        // closed.
        EXPECT_EQ(n.tunMade, n.tunClosed) << c.what << ": adapter left open";
        EXPECT_EQ(n.owned(c.port), c.pageHolds) << c.what << ": claim";
        if (c.pageHolds) n.srv.release(c.port, page);
    }
    // The board that was opened and handshaken was sent no leave frame by the abandoned
    // joins, and the next handshake still works.
    node n(io, pool, {});
    EXPECT_TRUE(n.join(good));
}

TEST_F(Bridge, StatusJoinedAndNot) {
    boardSim sim({"-time-factor", "0", "10.73.4.17,name=alpha"});
    const std::string pty = sim.board(1, "pty");
    node n(io, pool, {});
    // Without a join the status carries neither ip nor port. After the join both appear between
    // active and tx.
    EXPECT_EQ(keys(n.status()),
              (std::vector<std::string>{"active", "tx", "rx", "drop", "sharing", "using_gateway",
                                        "queued", "shaped_drops", "own_internet"}));
    ASSERT_TRUE(n.join(pty));
    auto s = n.status();
    EXPECT_EQ(keys(s), (std::vector<std::string>{"active", "ip", "port", "tx", "rx", "drop",
                                                 "sharing", "using_gateway", "queued",
                                                 "shaped_drops", "own_internet"}));
    EXPECT_TRUE(s.at("active").as_bool());
    EXPECT_EQ(s.at("ip").as_string(), "10.73.4.17");
    EXPECT_EQ(s.at("port").as_string(), pty);
    EXPECT_TRUE(n.owned(pty));
    // mem0 is the name memTun reports, and alpha comes from the board's name option.
    EXPECT_NE(logs.text().find("LoRa network: joined as 10.73.4.17 (node alpha) on " + pty +
                               ", adapter mem0"),
              std::string::npos);

    // A second join, even naming another port, changes nothing.
    EXPECT_TRUE(n.join("/dev/tallwyn-other"));
    EXPECT_EQ(n.status().at("port").as_string(), pty);
    EXPECT_EQ(sim.stat(1, "starts"), 1);

    n.run(n.link.netLeave("left"));
    s = n.status();
    EXPECT_FALSE(s.at("active").as_bool());
    EXPECT_FALSE(s.contains("error"));
    EXPECT_FALSE(n.owned(pty));
    EXPECT_TRUE(n.tunClosed);
    // Two leaves are expected: one that the handshake itself sends (Success in the handshake tests
    // sees leaves 1 after a handshake) and one from netLeave.
    EXPECT_EQ(sim.await(1, "leaves", "2"), "2") << "the leave frame reached the board";
    EXPECT_NE(logs.text().find("LoRa network: left (left)"), std::string::npos);
    n.run(n.link.netLeave("left"));  // nothing joined: nothing happens
    EXPECT_EQ(sim.stat(1, "leaves"), 2);
}

// Two bridges in this process, joined through two simulated boards.
TEST_F(Bridge, PumpsCarryPacketsBothWays) {
    boardSim sim({"-time-factor", "0", "10.73.1.1,full=40,small=6", "10.73.1.2,full=40,small=6"});
    // Both nodes share io, so waiting on a.until also pumps b's bridge, and the reverse.
    node a(io, pool, {}), b(io, pool, {});
    ASSERT_TRUE(a.join(sim.board(1, "pty")));
    ASSERT_TRUE(b.join(sim.board(2, "pty")));
    const ip4 A{10, 73, 1, 1}, B{10, 73, 1, 2};

    // A SYN offering MSS 1460 crosses with MSS 190.
    bytes syn = tp::tcp(A, B, tp::SYN, {2, 4, 0x05, 0xb4});
    // The SYN enters A's bridge as if from an application, crosses boards 1 and 2, and ends in b's
    // written list.
    a.tun->send(syn);
    ASSERT_TRUE(a.until([&] { return b.tun->written.size() == 1; }));
    const bytes& got = b.tun->written[0];
    ASSERT_EQ(got.size(), syn.size());
    // Bytes 40 to 43 are the first TCP option after the 20-byte IPv4 and TCP headers: kind 2,
    // length 4, then the MSS. The value was rewritten in place, so the packet keeps its size.
    EXPECT_EQ(got[40], 2);
    EXPECT_EQ(got[41], 4);
    EXPECT_EQ(got[42] << 8 | got[43], 190);
    EXPECT_EQ(tp::l4Verify(got), 0) << "checksum still valid";

    // Packets that must not go out are counted, not sent.
    a.tun->send(tp::udp(A, {10, 73, 255, 255}, 1, 2, 10));  // broadcast
    a.tun->send(tp::udp(A, A, 1, 2, 10));                   // to self
    a.tun->send(tp::udp(A, {192, 168, 1, 1}, 1, 2, 10));    // outside the network
    ASSERT_TRUE(a.until([&] { return a.status().at("drop").as_uint64() == 3; }));
    // Only the SYN went out, so tx is 1 and b's rx counts just that SYN.
    EXPECT_EQ(a.status().at("tx").as_uint64(), 1u);
    EXPECT_EQ(b.status().at("rx").as_uint64(), 1u);

    // From the board: ack, busy, damaged and short control frames, and a peer's beacon.
    ASSERT_EQ(sim.command("inject 2 C00081C0C0008205C0C00082C0C0450000C0"), "ok");
    // inject takes frame bytes as hex text, so the SLIP-encoded beacon is turned into upper-case
    // hex first.
    bytes beacon = slipEncode(gwBeacon(10, 73, 1, 9));
    std::string hex;
    // Each byte becomes two digits, high nibble first. For example, 0x4F gives "4F".
    for (uint8_t v : beacon) hex += "0123456789ABCDEF"[v >> 4], hex += "0123456789ABCDEF"[v & 15];
    ASSERT_EQ(sim.command("inject 2 " + hex), "ok");
    ASSERT_TRUE(b.until([&] { return b.status().contains("gateway"); }));
    EXPECT_EQ(b.status().at("gateway").as_string(), "10.73.1.9");
    // The message names the two frames the bridge counts as drops among everything injected.
    EXPECT_EQ(b.status().at("drop").as_uint64(), 2u) << "00 82 alone and the broken packet";
    EXPECT_EQ(b.status().at("rx").as_uint64(), 1u) << "a beacon is not counted";
    EXPECT_GT(b.link.current()->pace->factorNow(), 1000) << "the busy notice backed off";

    // This PC's own beacon changes nothing; a packet for the internet without sharing drops.
    bytes own = slipEncode(gwBeacon(10, 73, 1, 2));
    // b has not turned sharing on, so this packet for the internet, arriving from the air, is
    // dropped and drop moves from 2 to 3.
    bytes web = slipEncode(tp::udp(A, {8, 8, 8, 8}, 1, 53, 10));
    hex.clear();
    for (const bytes* f : {&own, &web})
        for (uint8_t v : *f) hex += "0123456789ABCDEF"[v >> 4], hex += "0123456789ABCDEF"[v & 15];
    ASSERT_EQ(sim.command("inject 2 " + hex), "ok");
    ASSERT_TRUE(b.until([&] { return b.status().at("drop").as_uint64() == 3; }));
    EXPECT_EQ(b.status().at("gateway").as_string(), "10.73.1.9");
}

// Oversize packets are dropped and logged at most once a minute, on the bridge's clock.
TEST_F(Bridge, OversizeDropLogThrottle) {
    boardSim sim({"-time-factor", "0", "10.73.1.1"});
    node n(io, pool, {});
    // The fake clock is switched on before the join, so every throttle decision for this bridge
    // reads fakeNow.
    n.useFakeClock = true;
    ASSERT_TRUE(n.join(sim.board(1, "pty")));
    const std::string line =
        "LoRa network: dropped a packet, too big (300 > 247 bytes) (only TCP is resized to fit)";
    auto count = [&] {
        std::string t = logs.text();
        int k = 0;
        // Searching again from at + 1 counts each occurrence of the line once, including
        // occurrences next to each other.
        for (size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++k;
        return k;
    };
    struct step {
        std::chrono::seconds at;
        int lines;
    } steps[] = {{0s, 1}, {30s, 1}, {60s, 1}, {61s, 2}, {100s, 2}, {122s, 3}};
    uint64_t drops = 0;
    const auto start = n.fakeNow;
    for (const auto& s : steps) {
        n.fakeNow = start + s.at;
        // The packet is 300 bytes, over the 247-byte limit, and not TCP, so it is dropped instead
        // of resized.
        n.tun->send(tp::sized({10, 73, 1, 2}, 300));
        ++drops;
        // Waiting for the drop count ensures the bridge has handled this packet before the log
        // lines are counted.
        ASSERT_TRUE(n.until([&] { return n.status().at("drop").as_uint64() == drops; }));
        EXPECT_EQ(count(), s.lines) << "at " << s.at.count() << " s";
    }
    EXPECT_EQ(n.status().at("tx").as_uint64(), 0u);
}

// An unplugged board ends the network with the reason, and the port is free again.
TEST_F(Bridge, UnpluggedBoardLeaves) {
    boardSim sim({"-time-factor", "0", "10.73.1.1"});
    const std::string pty = sim.board(1, "pty");
    node n(io, pool, {});
    ASSERT_TRUE(n.join(pty));
    ASSERT_EQ(sim.command("unplug 1"), "ok");
    // The bridge has to notice the unplug on its own; until pumps the loop until the status goes
    // inactive.
    ASSERT_TRUE(n.until([&] { return !n.status().at("active").as_bool(); }));
    const std::string err(n.status().at("error").as_string());
    // rfind(prefix, 0) == 0 checks that the error starts with the prefix without requiring any
    // particular text after it.
    EXPECT_EQ(err.rfind("board disconnected: ", 0), 0u) << err;
    EXPECT_FALSE(n.owned(pty));
    EXPECT_TRUE(n.tunClosed);
    EXPECT_TRUE(n.until(
        [&] { return logs.text().find("LoRa network: left (" + err + ")") != std::string::npos; }));
}
