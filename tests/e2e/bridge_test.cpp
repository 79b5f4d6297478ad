// Three helpers joined to one LoRa network through the board simulator, each in a network
// namespace of its own with a real TUN adapter: pings, TCP, drops, a silent board, an
// unplugged board, leaving on SIGTERM. Needs root (namespaces, TUN devices).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/lora/integration/boardsim_process.h"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using tallwyn::testsim::boardSim;

// The test's own environment, passed unchanged to each spawned helper.
extern char** environ;

namespace {

std::string helperPath() {
    const char* p = std::getenv("TALLWYN_LINK_BIN");
    // The build output path is used when TALLWYN_LINK_BIN is unset.
    return p ? p : "build/linux-debug/app/tallwyn-link";
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command line and returns its standard output; status in *rc.
std::string sh(const std::string& cmd, int* rc = nullptr) {
    std::string out;
    // A command that cannot be started returns "" and leaves *rc as it was; a command killed by a
    // signal gives -1 in *rc.
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = ::pclose(p);
    if (rc) *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// Runs fn on a thread that has entered the named network namespace, so the sockets it
// makes live there.
void inNetns(const std::string& ns, const std::function<void()>& fn) {
    // setns changes only the calling thread's namespace, so a fresh thread enters it and is
    // joined, and the test thread stays in its own namespace.
    std::thread t([&] {
        int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
            ADD_FAILURE() << "cannot enter " << ns;
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        fn();
    });
    t.join();
}

// One helper joined through board `index`, in namespace `ns`.
struct node {
    std::string ns;
    int index = 0;
    std::string ip;
    fs::path dir;
    pid_t pid = -1;

    fs::path logFile() const { return dir / "TallwynLink" / "tallwyn-link.log"; }
    std::string log() const { return readFile(logFile()); }

    json::object info() const {
        int rc = 0;
        std::string body =
            sh("ip netns exec " + ns + " curl -s -m 5 http://127.0.0.1:47321/info", &rc);
        // An empty object stands for "no answer": curl failed, printed nothing or printed
        // something that is not a JSON object.
        if (rc != 0 || body.empty()) return {};
        boost::system::error_code ec;
        auto v = json::parse(body, ec);
        if (ec || !v.is_object()) return {};
        return v.as_object().at("net").as_object();
    }

    // The status once pred holds, or the last one seen within the limit.
    json::object awaitInfo(const std::function<bool(const json::object&)>& pred,
                           std::chrono::milliseconds limit = 15s) const {
        json::object last;
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            last = info();
            // An empty status never satisfies pred, so an unreachable helper keeps the loop
            // polling until the limit.
            if (!last.empty() && pred(last)) break;
            std::this_thread::sleep_for(200ms);
        }
        return last;
    }

    bool waitLog(const std::string& text, std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    // The exit status once the process ended, or -1 after the limit.
    int waitExit(std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (pid > 0 && std::chrono::steady_clock::now() < until) {
            int st = 0;
            // WNOHANG polls without blocking. Once reaped, pid is set to -1 so neither the
            // destructor nor a later call signals or waits for it again; death by a signal is
            // reported as 128 plus the signal number, the way a shell does.
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
};

bool isActive(const json::object& o) {
    return o.contains("active") && o.at("active").as_bool();
}
uint64_t num(const json::object& o, const char* key) {
    return o.at(key).to_number<uint64_t>();
}

// The helper's /info, its namespace and its board, set up and torn down per suite.
class network {
  public:
    network(std::vector<std::string> simArgs, int nodes) {
        // The test process id in the namespace names keeps runs side by side from sharing
        // namespaces.
        base_ = "bridge-" + std::to_string(::getpid());
        char tmpl[] = "/tmp/tallwyn-bridge-e2e-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // Board state and the air log go under the run's temporary folder, so the destructor's
        // remove_all clears them too.
        simArgs.insert(simArgs.end(), {"-dir", (dir_ / "boards").string(), "-air-log",
                                       (dir_ / "air.log").string()});
        sim = std::make_unique<boardSim>(simArgs);
        for (int i = 1; i <= nodes; ++i) {
            node n;
            n.ns = base_ + "-" + std::to_string(i);
            n.index = i;
            n.ip = sim->board(i, "ip");
            n.dir = dir_ / ("node" + std::to_string(i));
            fs::create_directories(n.dir);
            sh("ip netns add " + n.ns + " && ip -n " + n.ns + " link set lo up");
            start(n);
            nodes_.push_back(n);
        }
    }

    // Each helper gets SIGTERM and ten seconds to leave before SIGKILL; namespaces are deleted
    // before the simulator is stopped.
    ~network() {
        for (auto& n : nodes_) {
            if (n.pid > 0) {
                ::kill(n.pid, SIGTERM);
                if (n.waitExit(10s) < 0) {
                    ::kill(n.pid, SIGKILL);
                    ::waitpid(n.pid, nullptr, 0);
                }
            }
            sh("ip netns del " + n.ns + " 2>/dev/null");
        }
        sim.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void start(node& n) {
        const std::string link = sim->board(n.index, "link");
        // LOCALAPPDATA points the helper's data, and with it its log, into the node's folder;
        // TALLWYN_EXTRA_PORTS hands it the board's simulated link.
        std::vector<std::string> args = {"ip",
                                         "netns",
                                         "exec",
                                         n.ns,
                                         "env",
                                         "LOCALAPPDATA=" + n.dir.string(),
                                         "TALLWYN_EXTRA_PORTS=" + link + "@1A86:7523",
                                         helperPath(),
                                         "-no-tray",
                                         "-join"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, (n.dir / "stdout.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, (n.dir / "stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // `ip netns exec` replaces itself with the program, so this is the helper's id.
        if (posix_spawnp(&n.pid, "ip", &fa, nullptr, argv.data(), environ) != 0) n.pid = -1;
        posix_spawn_file_actions_destroy(&fa);
    }

    // Nodes are numbered from 1, matching the simulator's board indexes; at() throws for an index
    // out of range.
    node& at(int i) { return nodes_.at(static_cast<size_t>(i - 1)); }
    std::string airLog() const { return readFile(dir_ / "air.log"); }
    fs::path boardLink(int i) const { return dir_ / "boards" / ("board" + std::to_string(i)); }

    std::unique_ptr<boardSim> sim;

  private:
    std::string base_;
    fs::path dir_;
    std::vector<node> nodes_;
};

bool rootAvailable() {
    // Both are needed: root for namespaces and TUN creation, and the TUN device node itself.
    return ::geteuid() == 0 && fs::exists("/dev/net/tun");
}

// Sends one raw packet out of the node's adapter, as an application would.
bool sendRaw(const node& n, const std::vector<uint8_t>& pkt, uint16_t ethertype) {
    bool ok = false;
    inNetns(n.ns, [&] {
        // A SOCK_DGRAM packet socket sends the bytes as a bare network-layer packet on the
        // Tallwyn-LoRa adapter, with no link header to build.
        int s = ::socket(AF_PACKET, SOCK_DGRAM, htons(ethertype));
        if (s < 0) return;
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_protocol = htons(ethertype);
        to.sll_ifindex = static_cast<int>(::if_nametoindex("Tallwyn-LoRa"));
        ok = to.sll_ifindex > 0 &&
             ::sendto(s, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                 static_cast<ssize_t>(pkt.size());
        ::close(s);
    });
    return ok;
}

// The MSS option of a TCP SYN or SYN-ACK in hex, or -1.
int mssOf(const std::vector<uint8_t>& p) {
    // Only IPv4 packets of at least 40 bytes with protocol 6 (TCP) are looked at; the TCP header
    // starts after the IHL length, and byte 13 of it must carry the SYN flag.
    if (p.size() < 40 || p[9] != 6) return -1;
    size_t h = (p[0] & 15) * 4;
    if (!(p[h + 13] & 0x02)) return -1;
    size_t end = h + (p[h + 12] >> 4) * 4;
    // Walks the TCP options up to the data offset: kind 0 ends the list, kind 1 is a one-byte pad,
    // kind 2 holds the MSS in its next two bytes; a length below 2 is treated as 2 so the walk
    // always moves on.
    for (size_t i = h + 20; i + 3 < end && i + 3 < p.size();) {
        if (p[i] == 0) break;
        if (p[i] == 1) {
            ++i;
            continue;
        }
        if (p[i] == 2) return p[i + 2] << 8 | p[i + 3];
        i += std::max<size_t>(p[i + 1], 2);
    }
    return -1;
}

std::vector<uint8_t> unhex(const std::string& h) {
    std::vector<uint8_t> out;
    // Reads two hex digits per byte; an odd last digit is dropped.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

class BridgeEndToEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Without root net_ stays null; SetUp then skips every test, so none of them reaches the
        // null network.
        if (!rootAvailable()) return;
        // Short airtimes, reported to the helpers too, keep the pacing quick.
        net_ = new network(
            {"10.73.1.1,full=40,small=6", "10.73.1.2,full=40,small=6", "10.73.1.3,full=40,small=6"},
            3);
        // Waits up to 20 s for each node to report active before any test runs; a node that never
        // does shows up in the first test's check.
        for (int i = 1; i <= 3; ++i) net_->at(i).awaitInfo(isActive, 20s);
    }
    static void TearDownTestSuite() {
        delete net_;
        net_ = nullptr;
    }
    void SetUp() override {
        if (!rootAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
    }
    static network* net_;
};
network* BridgeEndToEnd::net_ = nullptr;

TEST_F(BridgeEndToEnd, JoinedNodesPingEveryPair) {
    for (int i = 1; i <= 3; ++i) {
        auto st = net_->at(i).info();
        ASSERT_TRUE(isActive(st)) << "node " << i << ": " << json::serialize(st) << "\n"
                                  << net_->at(i).log();
        EXPECT_EQ(st.at("ip").as_string(), net_->at(i).ip);
        EXPECT_EQ(st.at("port").as_string(), net_->boardLink(i).string());
        EXPECT_FALSE(st.contains("error"));
        EXPECT_NE(net_->at(i).log().find("LoRa network: joined as " + net_->at(i).ip),
                  std::string::npos);
    }
    for (int a = 1; a <= 3; ++a)
        for (int b = 1; b <= 3; ++b) {
            if (a == b) continue;
            int rc = -1;
            // Every ordered pair is pinged, so each direction of each pair is tried once.
            sh("ip netns exec " + net_->at(a).ns + " ping -n -c 1 -W 5 " + net_->at(b).ip +
                   " >/dev/null",
               &rc);
            EXPECT_EQ(rc, 0) << net_->at(a).ip << " -> " << net_->at(b).ip;
        }
    EXPECT_GE(num(net_->at(1).info(), "tx"), 2u);
    EXPECT_GE(num(net_->at(1).info(), "rx"), 2u);
}

TEST_F(BridgeEndToEnd, TcpTransferWithClampedMss) {
    const node& a = net_->at(1);
    const node& b = net_->at(2);
    const fs::path sent = a.dir / "payload.bin", got = b.dir / "received.bin";
    sh("head -c 4096 /dev/urandom > " + sent.string());
    // The listener runs in the background inside b's namespace; the half-second sleep gives it
    // time to listen before a connects.
    sh("ip netns exec " + b.ns + " timeout 60 socat -u TCP-LISTEN:5000,reuseaddr CREATE:" +
       got.string() + " >/dev/null 2>&1 & sleep 0.5");
    int rc = -1;
    sh("ip netns exec " + a.ns + " timeout 60 socat -u OPEN:" + sent.string() + " TCP:" + b.ip +
           ":5000,connect-timeout=10",
       &rc);
    EXPECT_EQ(rc, 0);
    // The file may still be growing after the sender exits, so this polls up to 100 times 100 ms,
    // that is 10 s.
    for (int i = 0; i < 100 && readFile(got).size() < 4096; ++i) std::this_thread::sleep_for(100ms);
    const std::string want = readFile(sent), have = readFile(got);
    EXPECT_EQ(have.size(), want.size());
    EXPECT_TRUE(have == want) << "the received bytes differ";

    // Every SYN and SYN-ACK that went on the air carries the radio's MSS.
    int syns = 0;
    std::istringstream air(net_->airLog());
    std::string from, hex;
    // Each air log entry is a board and a packet in hex; only SYN and SYN-ACK packets give an MSS,
    // and there must be at least one each way.
    while (air >> from >> hex) {
        int mss = mssOf(unhex(hex));
        if (mss < 0) continue;
        ++syns;
        EXPECT_EQ(mss, 190) << "from board " << from;
    }
    EXPECT_GE(syns, 2);
}

TEST_F(BridgeEndToEnd, Ipv6AndBroadcastAreDroppedNotSent) {
    const node& a = net_->at(1);
    const uint64_t dropBefore = num(a.info(), "drop");
    std::vector<uint8_t> v6(48, 0);
    // A bare IPv6 header: version 6, payload length 8, next header UDP (17) and hop limit 64;
    // bytes 23 and 39 end the source and destination addresses.
    v6[0] = 0x60, v6[5] = 8, v6[6] = 17, v6[7] = 64;  // 8-byte UDP payload
    v6[23] = 1, v6[39] = 2;
    std::vector<uint8_t> bcast = {0x45, 0, 0,  28, 0,   0,   0,    0,    64,   17,   0, 0, 10, 73,
                                  1,    1, 10, 73, 255, 255, 0x13, 0x88, 0x13, 0x88, 0, 8, 0,  0};
    ASSERT_TRUE(sendRaw(a, v6, ETH_P_IPV6));
    ASSERT_TRUE(sendRaw(a, bcast, ETH_P_IP));
    auto st = a.awaitInfo([&](const json::object& o) { return num(o, "drop") >= dropBefore + 2; });
    // Exactly two more drops: the packets are counted once each, and nothing else was dropped
    // meanwhile.
    EXPECT_EQ(num(st, "drop"), dropBefore + 2);
    std::istringstream air(net_->airLog());
    std::string from, hex;
    while (air >> from >> hex) {
        EXPECT_NE(hex[0], '6') << "an IPv6 packet went on the air";
        // Hex characters 32 to 39 are bytes 16 to 19, the IPv4 destination address; 0a49ffff is
        // 10.73.255.255.
        EXPECT_NE(hex.substr(32, 8), "0a49ffff") << "a broadcast went on the air";
    }
}

TEST_F(BridgeEndToEnd, SilentBoardGetsNetworkStartOnce) {
    const node& c = net_->at(3);
    const int startsBefore = net_->sim->stat(3, "starts");
    ASSERT_EQ(net_->sim->command("set 3 ack=no"), "ok");
    const std::string line = "LoRa network: board not answering, re-entering network mode";
    ASSERT_TRUE(c.waitLog(line, 30s));
    std::this_thread::sleep_for(3s);
    const std::string log = c.log();
    // Once the line is found, equal first and last positions mean it appears exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "logged once";
    EXPECT_EQ(net_->sim->stat(3, "starts"), startsBefore + 1);
    EXPECT_TRUE(isActive(c.info()));
    // Answers are turned back on so the other tests find the board answering.
    ASSERT_EQ(net_->sim->command("set 3 ack=yes"), "ok");
}

// A page can open the port of an unplugged board once it is back, because the network
// released it.
TEST_F(BridgeEndToEnd, UnpluggedBoardEndsTheNetworkAndFreesThePort) {
    node& b = net_->at(2);
    ASSERT_EQ(net_->sim->command("unplug 2"), "ok");
    auto st = b.awaitInfo([](const json::object& o) { return !isActive(o); });
    ASSERT_FALSE(isActive(st));
    const std::string err(st.at("error").as_string());
    // rfind from position 0 is a prefix test; either message is accepted as the cause.
    EXPECT_TRUE(err.rfind("board disconnected: ", 0) == 0 ||
                err.rfind("serial write failed: ", 0) == 0)
        << err;
    EXPECT_NE(b.log().find("LoRa network: left (" + err + ")"), std::string::npos);

    // The simulator's reply only has to begin with "ok".
    ASSERT_EQ(net_->sim->command("plug 2").rfind("ok", 0), 0u);
    std::string reply;
    inNetns(b.ns, [&] {
        namespace beast = boost::beast;
        boost::asio::io_context io;
        beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
        boost::system::error_code ec;
        ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), 47321}, ec);
        if (ec) return;
        // The Origin header is set to a localhost page so the helper accepts the connection as a
        // page's.
        ws.set_option(beast::websocket::stream_base::decorator(
            [](beast::websocket::request_type& r) { r.set("Origin", "http://localhost"); }));
        ws.handshake("127.0.0.1:47321", "/serial", ec);
        if (ec) return;
        beast::flat_buffer buf;
        // The server speaks first; its greeting is read and discarded before the open request.
        ws.read(buf, ec);  // hello
        buf.clear();
        json::object open{{"op", "open"}, {"port", net_->boardLink(2).string()}, {"baud", 115200}};
        ws.write(boost::asio::buffer(json::serialize(open)), ec);
        if (!ec) ws.read(buf, ec);
        if (!ec) reply = beast::buffers_to_string(buf.data());
        ws.close(beast::websocket::close_code::normal, ec);
    });
    EXPECT_NE(reply.find("\"op\":\"opened\""), std::string::npos) << reply;
}

TEST_F(BridgeEndToEnd, SigtermLeavesAndExitsZero) {
    node& a = net_->at(1);
    ASSERT_TRUE(isActive(a.info()));
    const int leavesBefore = net_->sim->stat(1, "leaves");
    ASSERT_EQ(::kill(a.pid, SIGTERM), 0);
    // Exit status 0 within 15 s; -1 would mean the helper was still running.
    EXPECT_EQ(a.waitExit(15s), 0);
    // The board got the leave frame while its port was still open.
    EXPECT_EQ(net_->sim->stat(1, "leaves"), leavesBefore + 1);
    EXPECT_EQ(net_->sim->stats(1)["mode"], "improv");
    const std::string log = a.log();
    // The exit message must come after the leave line, so the network was left before the helper
    // ended.
    auto left = log.find("LoRa network: left (left)");
    ASSERT_NE(left, std::string::npos) << log;
    EXPECT_NE(log.find("exiting", left), std::string::npos);
}

TEST(BridgeEndToEndAlone, RefusingBoardShowsTheRefusal) {
    if (!rootAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
    // The board answers the join with a refusal; the helper must report it and keep no adapter.
    network net({"-time-factor", "0", "10.73.1.1,answer=refuse"}, 1);
    auto st = net.at(1).awaitInfo([](const json::object& o) { return o.contains("error"); });
    EXPECT_FALSE(isActive(st));
    EXPECT_EQ(st.at("error").as_string(),
              "the board refused network mode (file transfer bridge on?)");
    EXPECT_NE(net.at(1).log().find(
                  "LoRa network: the board refused network mode (file transfer bridge on?)"),
              std::string::npos);
    int rc = 0;
    // ip link show fails when the adapter is absent, so a nonzero status is the expected one.
    sh("ip -n " + net.at(1).ns + " link show Tallwyn-LoRa >/dev/null 2>&1", &rc);
    EXPECT_NE(rc, 0) << "no adapter left behind";
}

// An idle joined node puts nothing on the air. Slow (60 s): TALLWYN_E2E_LONG=1 runs it.
TEST(BridgeEndToEndAlone, IdleNodeSendsNoFrames) {
    if (!rootAvailable()) GTEST_SKIP() << "needs root and /dev/net/tun";
    if (!std::getenv("TALLWYN_E2E_LONG")) GTEST_SKIP() << "long test: set TALLWYN_E2E_LONG=1";
    network net({"-time-factor", "1", "-boards", "2"}, 1);
    ASSERT_TRUE(isActive(net.at(1).awaitInfo(isActive, 20s)));
    const int before = net.sim->stat(1, "sent");
    std::this_thread::sleep_for(60s);
    EXPECT_EQ(net.sim->stat(1, "sent"), before);
    // Over the idle minute the board still sends its keepalives, while the count of frames it sent
    // does not change.
    EXPECT_GE(net.sim->stat(1, "keepalives"), 11);
}

}  // namespace
