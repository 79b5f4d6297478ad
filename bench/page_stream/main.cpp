// Page streaming benchmark client. Plays the web page (a WebSocket client) and the serial
// device (the master side of a pseudo-terminal) for our helper and for a peer bridge,
// measures both interleaved round by round, and prints medians and ratios. It prints
// figures only; nothing here passes or fails on time.
//
// run.py sets up the ptys, the helper and the peer bridge and starts this program with
// the masters' descriptors inherited.

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
namespace fs = std::filesystem;
using asio::ip::tcp;
using clk = std::chrono::steady_clock;

namespace {

// ---- process accounting from /proc -------------------------------------------------

// Every process below (and including) the given ones: the bridges fork per connection.
std::vector<int> processTree(const std::vector<int>& roots) {
    // Maps each parent pid to its child pids, read from every process directory in /proc.
    std::multimap<int, int> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        // Only all-digit names in /proc are processes.
        const std::string name = e.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(),
                                         [](unsigned char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // The command name in parentheses may itself hold spaces or ')', so the last ')' is used.
        // State and parent pid follow the ") " after it.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        // A process that vanished or whose line does not parse is left out.
        if (rest >> state >> ppid) children.emplace(ppid, std::stoi(name));
    }
    // Breadth-first: out grows while it is walked, so grandchildren are reached too. Roots {100}
    // with 100→200 and 200→300 yield {100, 200, 300}.
    std::vector<int> out(roots);
    for (size_t i = 0; i < out.size(); ++i) {
        auto [b, e] = children.equal_range(out[i]);
        for (auto it = b; it != e; ++it) out.push_back(it->second);
    }
    return out;
}

template <class F>
void forEachTask(const std::vector<int>& pids, F f) {
    for (int pid : processTree(pids)) {
        std::error_code ec;
        for (const auto& t :
             fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec))
            f(t.path());
    }
}

// CPU time of all threads of the process trees, in seconds (scheduler nanoseconds).
double cpuSeconds(const std::vector<int>& pids) {
    // The first field of each thread's schedstat is its time on CPU in nanoseconds, summed over
    // every thread of every process.
    double ns = 0;
    forEachTask(pids, [&](const fs::path& task) {
        std::ifstream in(task / "schedstat");
        double v = 0;
        if (in >> v) ns += v;
    });
    return ns / 1e9;
}

// Kernel and total CPU clock ticks of the process trees (/proc's fixed 100 Hz): only
// for the kernel's share, too coarse for anything else.
std::pair<long long, long long> kernelAndTotalTicks(const std::vector<int>& pids) {
    long long sys = 0, all = 0;
    forEachTask(pids, [&](const fs::path& task) {
        std::ifstream in(task / "stat");
        std::string line;
        if (!std::getline(in, line)) return;
        // Fields are counted from 3 (the state after the name). utime is field 14 and stime field
        // 15, and the loop stops once stime is read.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string f;
        long long utime = 0, stime = 0;
        for (int i = 3; rest >> f; ++i) {
            if (i == 14) utime = std::stoll(f);
            if (i == 15) {
                stime = std::stoll(f);
                break;
            }
        }
        // Kernel ticks and user+kernel ticks, summed over all threads.
        sys += stime;
        all += utime + stime;
    });
    return {sys, all};
}

// Voluntary plus involuntary context switches of all threads: a process that sleeps
// until work arrives adds nothing while idle.
long long contextSwitches(const std::vector<int>& pids) {
    long long n = 0;
    forEachTask(pids, [&](const fs::path& task) {
        std::ifstream in(task / "status");
        std::string line;
        // Both the voluntary and the involuntary counter of each thread are added.
        while (std::getline(in, line))
            if (line.starts_with("voluntary_ctxt_switches:") ||
                line.starts_with("nonvoluntary_ctxt_switches:"))
                n += std::stoll(line.substr(line.find(':') + 1));
    });
    return n;
}

// Resident memory of the process trees, in kB.
long long rssKiB(const std::vector<int>& pids) {
    long long kb = 0;
    // Read per process rather than per thread, since threads share one address space.
    for (int pid : processTree(pids)) {
        std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
        std::string line;
        while (std::getline(in, line))
            if (line.starts_with("VmRSS:")) kb += std::stoll(line.substr(6));
    }
    return kb;
}

// ---- the page and the device ---------------------------------------------------------

// Test data: byte i of the stream is (i mod 251), so a lost, repeated or reordered
// byte shows up at once.
void fillPattern(std::string& buf, uint64_t offset) {
    // offset continues the pattern across chunks: a chunk at offset 65536 starts with 65536 mod
    // 251 = 25.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>((offset + i) % 251);
}
void checkPattern(const char* p, size_t n, uint64_t offset, const std::string& what) {
    // Throws at the first mismatch, naming its absolute offset, the byte seen and the byte
    // expected.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(p[i]) != (offset + i) % 251)
            throw std::runtime_error(what + ": wrong byte at offset " + std::to_string(offset + i) +
                                     ": " + std::to_string(static_cast<unsigned char>(p[i])) +
                                     " instead of " + std::to_string((offset + i) % 251) +
                                     " (read of " + std::to_string(n) + " bytes)");
}

// One measured column, filled by parseBridge from a command-line description.
struct bridge {
    std::string name;
    std::string host = "127.0.0.1";
    std::string port;
    std::string path;
    std::string serialPort;  // our helper: the port the page opens; empty for the peer
    int masterFd = -1;
    int slaveFd = -1;       // bare pty only: the reading side without any bridge
    std::vector<int> pids;  // processes that make up the bridge
};

// Plays the page and the device for one bridge. The page side is a WebSocket, or the pty slave
// itself when a slave descriptor is given (bare). The device side is always the pty master. Every
// call blocks.
class endpoint {
  public:
    // The io_context only supplies an executor for the blocking calls; nothing here runs it.
    endpoint(asio::io_context& io, const bridge& b) : b_(b), master_(io, b.masterFd), ws_(io) {
        if (b.slaveFd >= 0) slave_.emplace(io, b.slaveFd);
    }

    const bridge& info() const { return b_; }
    bool bare() const { return slave_.has_value(); }

    // Connects with Nagle's delay off so single-byte round trips are not held back. auto_fragment
    // is off so each write is one message, and messages up to 64 MiB are accepted.
    void connect() {
        if (bare()) return;
        tcp::resolver resolver(ws_.get_executor());
        asio::connect(ws_.next_layer(), resolver.resolve(b_.host, b_.port));
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(http::field::origin, "http://localhost:8000");
        }));
        ws_.auto_fragment(false);
        ws_.read_message_max(64 << 20);
        ws_.handshake(b_.host + ":" + b_.port, b_.path);
        // A bridge with no serial port streams right after the handshake. Ours first sends hello,
        // then is asked to open the port at 115200 baud and must answer opened.
        if (b_.serialPort.empty()) return;
        expectText("hello");
        json::object open;
        open["op"] = "open";
        open["port"] = b_.serialPort;
        open["baud"] = 115200;
        ws_.text(true);
        ws_.write(asio::buffer(json::serialize(open)));
        expectText("opened");
    }

    // Page side.
    void pageSend(const std::string& data) {
        if (bare()) {
            asio::write(*slave_, asio::buffer(data));
            return;
        }
        // Each send is one binary message.
        ws_.binary(true);
        ws_.write(asio::buffer(data));
    }
    // One read: a WebSocket message, or whatever the bare pty has.
    size_t pageRead(char* p, size_t cap) {
        if (bare()) return slave_->read_some(asio::buffer(p, cap));
        buf_.clear();
        ws_.read(buf_);
        if (!ws_.got_binary())
            throw std::runtime_error(b_.name + ": unexpected text " +
                                     beast::buffers_to_string(buf_.data()));
        size_t n = std::min(cap, buf_.size());
        asio::buffer_copy(asio::buffer(p, n), buf_.data());
        if (n < buf_.size())
            throw std::runtime_error(b_.name + ": message larger than the read buffer");
        return n;
    }

    // Device side.
    void deviceWrite(const char* p, size_t n) { asio::write(master_, asio::buffer(p, n)); }
    // May return fewer bytes than cap; callers loop until they have what they need.
    size_t deviceRead(char* p, size_t cap) { return master_.read_some(asio::buffer(p, cap)); }

  private:
    // Reads up to 16 text messages, skipping others, until one has the wanted op. An error op
    // throws with its JSON, and so does text that is not a JSON object with an op string.
    void expectText(const std::string& op) {
        for (int i = 0; i < 16; ++i) {
            buf_.clear();
            ws_.read(buf_);
            auto v = json::parse(beast::buffers_to_string(buf_.data()));
            auto got = std::string(v.as_object().at("op").as_string());
            if (got == op) return;
            if (got == "error") throw std::runtime_error(b_.name + ": " + json::serialize(v));
        }
        throw std::runtime_error(b_.name + ": no " + op + " message");
    }

    bridge b_;
    asio::posix::stream_descriptor master_;
    std::optional<asio::posix::stream_descriptor> slave_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buf_;
};

double seconds(clk::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One measured flow, converted from raw bytes, time and CPU by flowFigures.
struct flowResult {
    double mbps = 0;        // 10^6 bytes per second
    double cpuPerGB = 0;    // bridge CPU seconds per 10^9 bytes
    double kernelPct = 0;   // share of that CPU spent in the kernel
    double perMessage = 0;  // bytes per message the page received (device -> page)
};

struct cpuMark {
    double cpu;
    std::pair<long long, long long> ticks;
};
// A CPU snapshot taken before a flow; flowFigures takes the matching one after it.
cpuMark cpuNow(const std::vector<int>& pids) {
    return {cpuSeconds(pids), kernelAndTotalTicks(pids)};
}
// Example: 67,108,864 bytes in 0.5 s is 134.2 MB/s; 0.1 CPU s over 0.0671 GB is 1.49 s/GB. The
// kernel share is 0 when no tick elapsed.
flowResult flowFigures(const std::vector<int>& pids, const cpuMark& start, clk::duration took,
                       size_t bytes) {
    auto end = cpuNow(pids);
    long long sys = end.ticks.first - start.ticks.first,
              all = end.ticks.second - start.ticks.second;
    return {bytes / seconds(took) / 1e6, (end.cpu - start.cpu) / (bytes / 1e9),
            all > 0 ? 100.0 * sys / all : 0};
}

// Device -> page: the device writes `total` bytes as fast as the pty takes them.
flowResult deviceToPage(endpoint& e, size_t total) {
    auto cpu0 = cpuNow(e.info().pids);
    auto t0 = clk::now();
    // The device writes in 64 KiB chunks on its own thread while this thread reads the page, so
    // the pty buffer keeps draining. With 100 KiB, the chunks are 64 KiB then 36 KiB.
    std::thread writer([&] {
        std::string chunk(64 * 1024, '\0');
        for (size_t off = 0; off < total; off += chunk.size()) {
            size_t n = std::min(chunk.size(), total - off);
            chunk.resize(n);
            fillPattern(chunk, off);
            e.deviceWrite(chunk.data(), n);
        }
    });
    std::vector<char> buf(1 << 20);
    size_t got = 0, messages = 0;
    try {
        while (got < total) {
            size_t n = e.pageRead(buf.data(), buf.size());
            checkPattern(buf.data(), n, got, e.info().name + " device->page");
            got += n;
            ++messages;
        }
    } catch (...) {
        // The writer may be blocked on a pty nobody drains, so it is detached rather than joined;
        // main catches the error and exits.
        writer.detach();
        throw;
    }
    // The clock stops when the last byte arrives, before waiting for the writer to return.
    auto t1 = clk::now();
    writer.join();
    auto r = flowFigures(e.info().pids, cpu0, t1 - t0, total);
    // messages counts reads, one per WebSocket message, or per read_some on a bare pty.
    r.perMessage = static_cast<double>(total) / messages;
    return r;
}

// Page -> device: the page sends `total` bytes in messages of `msgSize`.
flowResult pageToDevice(endpoint& e, size_t total, size_t msgSize) {
    auto cpu0 = cpuNow(e.info().pids);
    auto t0 = clk::now();
    // Sends msgSize-byte messages, the last one shorter when total is not a multiple of it.
    std::thread writer([&] {
        std::string msg(msgSize, '\0');
        for (size_t off = 0; off < total; off += msgSize) {
            msg.resize(std::min(msgSize, total - off));
            fillPattern(msg, off);
            e.pageSend(msg);
        }
    });
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    try {
        while (got < total) {
            size_t n = e.deviceRead(buf.data(), buf.size());
            checkPattern(buf.data(), n, got, e.info().name + " page->device");
            got += n;
        }
    } catch (...) {
        writer.detach();
        throw;
    }
    auto t1 = clk::now();
    writer.join();
    return flowFigures(e.info().pids, cpu0, t1 - t0, total);
}

// `count` round trips of one byte page -> device, the device answering one byte back
// to the page; the time of each in microseconds.
void roundTrips(endpoint& e, int count, std::vector<double>& us) {
    std::string one(1, 'x');
    char buf[4096];
    for (int i = 0; i < count; ++i) {
        auto t0 = clk::now();
        e.pageSend(one);
        size_t n = 0;
        while (n < 1) n += e.deviceRead(buf, 1);
        e.deviceWrite("y", 1);
        n = 0;
        while (n < 1) n += e.pageRead(buf, sizeof buf);
        // A bare pty read could return more than the one byte answered, which also fails here.
        if (n != 1 || buf[0] != 'y')
            throw std::runtime_error(e.info().name + ": wrong round-trip answer");
        us.push_back(seconds(clk::now() - t0) * 1e6);
    }
}

// Index floor(q·n) clamped to the last value: 2000 samples at q = 0.99 gives index 1980.
double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// With an even count, the two middle values are averaged: {1, 2, 3, 4} gives 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Empty fields are skipped, so "12,,34" yields {12, 34}.
std::vector<int> parsePids(const std::string& s) {
    std::vector<int> out;
    std::istringstream in(s);
    std::string p;
    while (std::getline(in, p, ','))
        if (!p.empty()) out.push_back(std::stoi(p));
    return out;
}

// "name,port,path,serialPort,masterFd,slaveFd,pid:pid" (empty fields allowed).
bridge parseBridge(const std::string& desc) {
    // Every comma starts a new field, keeping empty ones ("a,,b" gives three). Pids are joined by
    // ':' so they form one field, and exactly seven are required.
    std::vector<std::string> f(1);
    for (char c : desc) {
        if (c == ',')
            f.emplace_back();
        else
            f.back() += c;
    }
    if (f.size() != 7) throw std::runtime_error("bad bridge description: " + desc);
    bridge b;
    b.name = f[0];
    b.port = f[1];
    // An empty path means the root path.
    b.path = f[2].empty() ? "/" : f[2];
    b.serialPort = f[3];
    b.masterFd = std::stoi(f[4]);
    // An empty slave field gives -1, which makes the column a bridge rather than a bare pty.
    b.slaveFd = f[5].empty() ? -1 : std::stoi(f[5]);
    // Turns "pid:pid" into the comma list parsePids reads.
    std::replace(f[6].begin(), f[6].end(), ':', ',');
    b.pids = parsePids(f[6]);
    return b;
}

void usage() {
    std::fputs(
        "usage: page_stream --ours BRIDGE --peer BRIDGE [--bare BRIDGE] [--relay BRIDGE] [--rounds "
        "N] "
        "[--mib N] "
        "[--rtt N] "
        "[--idle S]\n"
        "       [--tests d2p,p2d,rtt]\n"
        "  BRIDGE: name,port,path,serialPort,masterFd,slaveFd,pids (pids joined by ':')\n"
        "  normally started by run.py beside this program\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> bridges;
    std::vector<std::string> extraDescs;  // columns beside ours and the peer
    // Defaults: 5 rounds, 2000 round trips per round, 30 s idle, 64 MiB per flow.
    int rounds = 5, rtts = 2000, idleSeconds = 30;
    std::string tests = "d2p,p2d,rtt";
    size_t mib = 64;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Consumes the following argument as this option's value and throws if there is none.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
                return argv[++i];
            };
            // --ours and --peer share one list in command-line order; later code takes the first
            // as ours and the second as the peer.
            if (a == "--ours" || a == "--peer")
                bridges.push_back(next());
            else if (a == "--bare" || a == "--relay")
                extraDescs.push_back(next());
            else if (a == "--rounds")
                rounds = std::stoi(next());
            else if (a == "--mib")
                mib = std::stoul(next());
            else if (a == "--rtt")
                rtts = std::stoi(next());
            else if (a == "--idle")
                idleSeconds = std::stoi(next());
            else if (a == "--tests")
                tests = next();
            else
                throw std::runtime_error("unknown argument " + a);
        }
        if (bridges.size() != 2) throw std::runtime_error("need --ours and --peer");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_stream: %s\n", e.what());
        usage();
        // Argument errors exit with 2, failures while measuring with 1.
        return 2;
    }

    try {
        asio::io_context io;
        std::vector<std::unique_ptr<endpoint>> eps;
        // Ours and the peer come first and the extra columns after, matching the eps[0]/eps[1]
        // indexing of the final table.
        for (const auto& s : bridges) eps.push_back(std::make_unique<endpoint>(io, parseBridge(s)));
        for (const auto& s : extraDescs)
            eps.push_back(std::make_unique<endpoint>(io, parseBridge(s)));
        // Every page connects before any measurement and stays connected through all rounds and
        // the idle window.
        for (auto& e : eps) e->connect();

        // mib is MiB: 64 gives 67,108,864 bytes per flow.
        const size_t total = mib << 20;
        // Wrapping both sides in commas makes only whole names match: "d2p,rtt" becomes
        // ",d2p,rtt,", which holds ",rtt,".
        auto want = [&](const std::string& t) {
            return ("," + tests + ",").find("," + t + ",") != std::string::npos;
        };
        std::map<std::string, std::map<std::string, std::vector<double>>>
            figs;  // metric -> bridge -> values
        for (int r = 0; r < rounds; ++r) {
            // Alternate who goes first so drift on a shared machine hits both alike.
            std::vector<endpoint*> order;
            // Odd rounds take the columns in reverse order.
            for (auto& e : eps) order.push_back(e.get());
            if (r % 2) std::reverse(order.begin(), order.end());
            for (auto* e : order) {
                // Breaks at the first column when the test is not wanted, so no column runs it.
                if (!want("d2p")) break;
                auto d = deviceToPage(*e, total);
                figs["d2p_mbps"][e->info().name].push_back(d.mbps);
                figs["d2p_cpu"][e->info().name].push_back(d.cpuPerGB);
                figs["d2p_sys"][e->info().name].push_back(d.kernelPct);
                figs["d2p_msg"][e->info().name].push_back(d.perMessage);
            }
            for (auto* e : order) {
                if (!want("p2d")) break;
                // 4096-byte messages, as the table's "4 KiB msgs" label says.
                auto p = pageToDevice(*e, total, 4096);
                figs["p2d_mbps"][e->info().name].push_back(p.mbps);
                figs["p2d_cpu"][e->info().name].push_back(p.cpuPerGB);
                figs["p2d_sys"][e->info().name].push_back(p.kernelPct);
            }
            if (want("rtt")) {
                // Round trips in batches of 100, taking turns, so that every bridge meets
                // the same moments of a busy machine.
                std::map<std::string, std::vector<double>> us;
                // Warm-up samples go under their own key and are never reported.
                for (auto* e : order) roundTrips(*e, 100, us["warm-up"]);
                // Batches of min(100, remaining): rtts 250 gives 100, 100, 50. Odd batches walk
                // the columns in reverse.
                for (int done = 0, b = 0; done < rtts; done += 100, ++b) {
                    int n = std::min(100, rtts - done);
                    for (size_t k = 0; k < order.size(); ++k) {
                        auto* e = order[b % 2 ? order.size() - 1 - k : k];
                        roundTrips(*e, n, us[e->info().name]);
                    }
                }
                for (auto* e : order) {
                    // One p50 and one p99 per round; the table later takes medians across rounds.
                    figs["rtt_p50"][e->info().name].push_back(percentile(us[e->info().name], 0.50));
                    figs["rtt_p99"][e->info().name].push_back(percentile(us[e->info().name], 0.99));
                }
            }
            std::printf("round %d/%d:", r + 1, rounds);
            for (auto* e : order) {
                const auto& n = e->info().name;
                // A test that was skipped reads as 0.
                auto last = [&](const char* k) {
                    return figs[k][n].empty() ? 0.0 : figs[k][n].back();
                };
                std::printf(
                    "  %s d2p %.1f MB/s %.2f s/GB, p2d %.1f MB/s %.2f s/GB, rtt %.0f/%.0f us;",
                    n.c_str(), last("d2p_mbps"), last("d2p_cpu"), last("p2d_mbps"), last("p2d_cpu"),
                    last("rtt_p50"), last("rtt_p99"));
            }
            std::printf("\n");
            std::fflush(stdout);
        }

        // Idle: every page stays connected (and our port open) and nothing moves.
        if (idleSeconds > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
        // Baselines are taken after a one-second settle (when idle is asked). Bare columns are
        // skipped, so they get no idle figures.
        std::map<std::string, double> cpu0;
        std::map<std::string, long long> cs0;
        for (auto& e : eps) {
            if (e->bare()) continue;
            cpu0[e->info().name] = cpuSeconds(e->info().pids);
            cs0[e->info().name] = contextSwitches(e->info().pids);
        }
        std::printf("idle for %d s with one page connected to each bridge...\n", idleSeconds);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        for (auto& e : eps) {
            if (e->bare()) continue;
            const auto& n = e->info().name;
            // VmRSS kB divided by 1024, CPU turned into milliseconds, and wakeups as the change in
            // context switches over the window.
            figs["idle_rss"][n].push_back(rssKiB(e->info().pids) / 1024.0);
            figs["idle_cpu"][n].push_back((cpuSeconds(e->info().pids) - cpu0[n]) * 1000);
            figs["idle_wake"][n].push_back(
                static_cast<double>(contextSwitches(e->info().pids) - cs0[n]));
            // The process count is taken once at the end of the idle window.
            figs["procs"][n].push_back(static_cast<double>(processTree(e->info().pids).size()));
        }

        // The table compares columns by name: the first bridge given against the second.
        const std::string ours = eps[0]->info().name, peer = eps[1]->info().name;
        std::vector<const bridge*> extras;
        for (size_t i = 2; i < eps.size(); ++i) extras.push_back(&eps[i]->info());
        struct row {
            const char* key;
            const char* label;
            const char* target;
        };
        // Key into figs, printed label, and a target that is printed as text only; nothing is
        // checked against it.
        const row rows[] = {
            {"d2p_mbps", "device->page throughput, MB/s", ">= 1.2x"},
            {"d2p_cpu", "device->page bridge CPU, s/GB", "<= 0.5x"},
            {"d2p_sys", "  of which in the kernel, %", ""},
            {"d2p_msg", "  bytes per message to the page", ""},
            {"p2d_mbps", "page->device throughput (4 KiB msgs), MB/s", ">= 1.2x"},
            {"p2d_cpu", "page->device bridge CPU, s/GB", "<= 0.5x"},
            {"p2d_sys", "  of which in the kernel, %", ""},
            {"rtt_p50", "round trip 1 byte, p50, us", "<= 0.6x"},
            {"rtt_p99", "round trip 1 byte, p99, us", "<= 0.6x"},
            {"idle_rss", "idle RSS, MB (whole bridge)", "<= 6 MB"},
            {"idle_cpu", "idle CPU over the idle window, ms", "~0"},
            {"idle_wake", "idle context switches over the window", "0"},
            {"procs", "processes making up the bridge", ""},
        };
        std::printf(
            "\nmedians of %d interleaved rounds (%zu MiB per flow, %d round trips per round in "
            "turns of\n"
            "100; MB = 10^6 B, GB = 10^9 B; CPU = user+system time of every process of the "
            "bridge)\n",
            rounds, mib, rtts);
        // Each extra column's ratio header uses its name up to the first '-': "bare-pty" gives
        // "ours/bare".
        std::printf("%-44s %12s %12s %9s %10s", "metric", ours.c_str(), peer.c_str(), "ours/peer",
                    "target");
        for (const auto* x : extras)
            std::printf(" %12s %9s", x->name.c_str(),
                        ("ours/" + x->name.substr(0, x->name.find('-'))).c_str());
        std::printf("\n");
        for (const auto& rw : rows) {
            // Medians of the per-round values; a metric with no values gives 0.
            double o = median(figs[rw.key][ours]), p = median(figs[rw.key][peer]);
            const std::string key = rw.key;
            const bool share = key.ends_with("_sys");
            std::printf("%-44s %12.2f %12.2f", rw.label, o, p);
            // Rows ending in _sys are percentages, so no ratio is printed; nor is one when the
            // peer's median is 0, which would divide by zero.
            if (share || p == 0)
                std::printf(" %9s", "");
            else
                std::printf(" %9.2f", o / p);
            std::printf(" %10s", rw.target);
            for (const auto* x : extras) {
                // A column without processes (the bare pty) has no bridge to measure.
                const bool ofBridge =
                    key.ends_with("_cpu") || key.starts_with("idle_") || key == "procs";
                auto it = figs[rw.key].find(x->name);
                if (it == figs[rw.key].end() || it->second.empty() ||
                    (ofBridge && x->pids.empty())) {
                    std::printf(" %12s %9s", "-", "");
                    continue;
                }
                double b = median(it->second);
                if (share || b == 0)
                    std::printf(" %12.2f %9s", b, "");
                else
                    std::printf(" %12.2f %9.2f", b, o / b);
            }
            std::printf("\n");
        }
        std::fflush(stdout);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_stream: %s\n", e.what());
        return 1;
    }
    return 0;
}
