// The built helper as a whole process: options, exit statuses, instance detection, the
// log file. The helper ports are fixed, so this suite runs in a private network namespace
// (see the test group script) and starts helpers strictly one after another.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tallwyn/version.h"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Declared so that proc can copy the test process's own environment into each helper it starts.
extern char** environ;

namespace {

// The binary comes from TALLWYN_LINK_BIN when that is set; otherwise it is a path relative to the
// working directory, so the suite must then run from the folder where that path resolves.
std::string helperPath() {
    const char* p = std::getenv("TALLWYN_LINK_BIN");
    return p ? p : "build/linux-debug/app/tallwyn-link";
}

// A file that is missing or cannot be opened reads as an empty string, not an error, which lets
// the polling helpers start before the helper has created its log.
std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A temporary folder removed at the end of the test.
struct tempDir {
    fs::path path;
    tempDir() {
        // mkdtemp rewrites the trailing six X's in place and creates the folder, so the template
        // must be a writable array rather than a string literal.
        char tmpl[] = "/tmp/tallwyn-e2e-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    // Errors go into the error_code so that the destructor never throws.
    ~tempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// One run of the helper with its own environment; stdout and stderr go to files.
class proc {
  public:
    // The output files are named from counter_ before the body increments it, so every run in the
    // process gets its own out-N and err-N. The child sees the test's environment with
    // LOCALAPPDATA, XDG_STATE_HOME and every key of env removed, then each env entry added back
    // except those whose value is "<unset>". So {"LOCALAPPDATA", "<unset>"} leaves the variable
    // out entirely.
    proc(std::vector<std::string> args, std::map<std::string, std::string> env, const fs::path& dir)
        : out_(dir / ("out-" + std::to_string(counter_) + ".txt")),
          err_(dir / ("err-" + std::to_string(counter_) + ".txt")) {
        ++counter_;
        std::vector<std::string> envs;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            if (key == "LOCALAPPDATA" || key == "XDG_STATE_HOME" || env.count(key)) continue;
            envs.push_back(kv);
        }
        for (auto& [k, v] : env)
            if (v != "<unset>") envs.push_back(k + "=" + v);
        std::vector<char*> argv{const_cast<char*>(helperPath().c_str())};
        std::string bin = helperPath();
        // argv[0] is pointed at bin, which stays alive until posix_spawn has returned.
        argv[0] = bin.data();
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : envs) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard input comes from /dev/null, so the helper never reads the terminal. Standard
        // output and error are truncated on each run and read back by out() and err().
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // If spawning fails, pid_ stays -1. wait() then returns status_ (-1), and stop() and
        // signal() do nothing.
        if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
    }
    // Ending every helper on destruction keeps the fixed ports free for the next process the suite
    // starts.
    ~proc() { stop(); }

    // Waits for the process to end by itself; -1 when it is still running after `limit`.
    int wait(std::chrono::milliseconds limit = 10s) {
        // After the child has been reaped, later calls return the stored status instead of waiting
        // again.
        if (pid_ <= 0) return status_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int st;
            // WNOHANG polling every 10 ms keeps the limit; a blocking waitpid could hang the test.
            if (::waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                // The status is reported the way a shell does: the exit code, or 128 plus the
                // signal number, so a child killed by SIGKILL (9) gives 137.
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(10ms);
        }
        // On a timeout pid_ is left set, so the caller can still signal the child and wait again.
        return -1;
    }
    void stop() {
        // SIGTERM comes first so the helper can shut down in order. SIGKILL is sent only if it is
        // still alive after 5 s.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        if (wait(5s) == -1) {
            ::kill(pid_, SIGKILL);
            wait(5s);
        }
    }
    void signal(int sig) {
        if (pid_ > 0) ::kill(pid_, sig);
    }
    // This is true until wait() has reaped the child. It does not poll, so a helper that exited
    // but was never waited for still counts as running.
    bool running() const { return pid_ > 0; }
    // Each call rereads the whole file, so it shows the output written up to that moment.
    std::string out() const { return readFile(out_); }
    std::string err() const { return readFile(err_); }

  private:
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    int status_ = -1;
    fs::path out_, err_;
};

// The whole file is reread every 20 ms until the needle appears. A file that does not exist yet
// simply counts as not found.
bool waitForText(const fs::path& file, const std::string& needle,
                 std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(file).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The port counts as free when a bind to loopback succeeds. The acceptor is never set to listen
// and closes when the function returns.
bool portFree(int port) {
    asio::io_context io;
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    // Connections in TIME_WAIT do not make a port busy; only a listener does.
    a.set_option(tcp::acceptor::reuse_address(true), ec);
    a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
    return !ec;
}

// A program that holds a port: it listens and, when `answer` is given, answers every
// request with it as a JSON body.
class portHolder {
  public:
    // With an empty answer no accept is posted. Connections then wait in the listen backlog and
    // never get a reply, so the port looks held by something that does not speak.
    portHolder(int port, std::string answer = "") : acc_(io_), answer_(std::move(answer)) {
        acc_.open(tcp::v4());
        acc_.set_option(tcp::acceptor::reuse_address(true));
        acc_.bind(
            tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
        acc_.listen();
        if (!answer_.empty()) accept();
        // run_for caps the background thread at 120 s. The destructor stops the context and joins
        // the thread.
        thread_ = std::thread([this] { io_.run_for(120s); });
    }
    ~portHolder() {
        io_.stop();
        thread_.join();
    }

  private:
    void accept() {
        // Each connection is read up to the end of the request headers, then gets a fixed 200
        // reply with answer_ as its body. A read error is ignored and the reply is still written.
        // The shared pointers keep the socket, buffer and response alive until the write
        // completes, and accept() is posted again for the next client.
        acc_.async_accept([this](boost::system::error_code ec, tcp::socket s) {
            if (ec) return;
            auto sock = std::make_shared<tcp::socket>(std::move(s));
            auto buf = std::make_shared<std::string>();
            asio::async_read_until(
                *sock, asio::dynamic_buffer(*buf), "\r\n\r\n",
                [this, sock, buf](boost::system::error_code, size_t) {
                    auto res = std::make_shared<std::string>(
                        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(answer_.size()) + "\r\nConnection: close\r\n\r\n" + answer_);
                    asio::async_write(*sock, asio::buffer(*res),
                                      [sock, res](boost::system::error_code, size_t) {});
                });
            accept();
        });
    }
    asio::io_context io_;
    tcp::acceptor acc_;
    std::string answer_;
    std::thread thread_;
};

class Process : public ::testing::Test {
  protected:
    void SetUp() override {
        // These are the five helper ports that the all-ports-taken log message lists. Any other
        // program holding one of them would make the results meaningless.
        for (int p = 47321; p <= 47325; ++p)
            ASSERT_TRUE(portFree(p))
                << "port " << p << " is taken: run this suite in its own network namespace";
    }
    tempDir dir;
    fs::path appData() const { return dir.path / "appdata"; }
    fs::path logFile() const { return appData() / "TallwynLink" / "tallwyn-link.log"; }
    // Only LOCALAPPDATA is set, so each helper writes its log inside this test's temporary folder.
    std::map<std::string, std::string> env() const {
        return {{"LOCALAPPDATA", appData().string()}};
    }
};

}  // namespace

// -version wins over the other options: it prints one line and exits 0. It creates no log folder
// and binds no port.
TEST_F(Process, VersionTouchesNothing) {
    proc v({"-no-tray", "-version", "-allow-origin", "x"}, env(), dir.path);
    EXPECT_EQ(v.wait(), 0);
    EXPECT_EQ(v.out(), std::string("tallwyn-link ") + TALLWYN_VERSION + "\n");
    EXPECT_FALSE(fs::exists(appData()));
    EXPECT_TRUE(portFree(47321));
}

// An unknown flag gives exit status 2 and the usage text, which includes -use-internet-route.
// -help exits 0 with usage on standard error. Neither creates the log folder.
TEST_F(Process, OptionErrorsAndHelp) {
    proc bad({"-no-tray", "-frobnicate"}, env(), dir.path);
    EXPECT_EQ(bad.wait(), 2);
    EXPECT_NE(bad.err().find("flag provided but not defined: -frobnicate"), std::string::npos);
    EXPECT_NE(bad.err().find("-use-internet-route"), std::string::npos);
    proc help({"-help"}, env(), dir.path);
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.err().find("-allow-origin string"), std::string::npos);
    EXPECT_FALSE(fs::exists(appData()));
}

// While the first helper serves, later launches exit 0. Only -no-tray makes them report the
// running instance, and none of them touches the shared log.
TEST_F(Process, SecondInstanceLeavesTheFirstAlone) {
    proc first({"-no-tray"}, env(), dir.path);
    ASSERT_TRUE(waitForText(logFile(), "listening on 127.0.0.1:47321"));
    std::string logBefore = readFile(logFile());

    proc quiet({}, env(), dir.path);
    EXPECT_EQ(quiet.wait(), 0);
    EXPECT_EQ(quiet.err(), "");
    proc loud({"-no-tray"}, env(), dir.path);
    EXPECT_EQ(loud.wait(), 0);
    EXPECT_EQ(loud.err(), "tallwyn-link is already running on port 47321\n");
    proc version({"-version"}, env(), dir.path);
    EXPECT_EQ(version.wait(), 0);

    // An unchanged log and no .old file show that the later launches neither appended to the log
    // nor rotated it.
    EXPECT_EQ(readFile(logFile()), logBefore);
    EXPECT_FALSE(fs::exists(logFile().string() + ".old"));
    EXPECT_TRUE(first.running());
    // No-tray mode mirrors the log to standard error with the same lines.
    EXPECT_EQ(first.err(), logBefore);
}

TEST_F(Process, SkipsAForeignPortAndFindsAnInstanceBehindIt) {
    // The holder answers with an app name in different letter case, so the helper treats it as
    // foreign and moves on to 47322.
    portHolder foreign(47321, R"({"app":"Tallwyn-Link"})");  // another program, other letter case
    proc first({"-no-tray"}, env(), dir.path);
    ASSERT_TRUE(waitForText(logFile(), "listening on 127.0.0.1:47322"));
    // The second helper uses a separate log folder yet still finds the first on 47322. It finds it
    // by probing the ports, not through the shared folder.
    proc second({"-no-tray"}, {{"LOCALAPPDATA", (dir.path / "other").string()}}, dir.path);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.err(), "tallwyn-link is already running on port 47322\n");
}

TEST_F(Process, AllPortsTakenIsFatal) {
    std::vector<std::unique_ptr<portHolder>> holders;
    // Every port is taken by a listener that never answers. The longer 15 s limit allows for the
    // helper waiting on the ports before it gives up with status 1.
    for (int p = 47321; p <= 47325; ++p) holders.push_back(std::make_unique<portHolder>(p));
    proc p({"-no-tray"}, env(), dir.path);
    EXPECT_EQ(p.wait(15s), 1);
    auto log = readFile(logFile());
    EXPECT_NE(
        log.find(std::string("tallwyn-link ") + TALLWYN_VERSION + " starting (linux/amd64)\n"),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("listen: all helper ports [47321 47322 47323 47324 47325] are in use\n"),
              std::string::npos)
        << log;
    // The start line must come before the failure line in the log.
    EXPECT_LT(log.find("starting"), log.find("listen: all helper ports"));

    // With -takeover the same failure comes at once, without waiting for the ports.
    auto start = std::chrono::steady_clock::now();
    proc t({"-no-tray", "-takeover"}, env(), dir.path);
    EXPECT_EQ(t.wait(15s), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A helper started with -takeover keeps running while 47321 is held and has not created its log
// after 1.5 s. Once the old helper stops, it binds 47321.
TEST_F(Process, TakeoverWaitsForTheOldInstance) {
    proc old({"-no-tray"}, env(), dir.path);
    ASSERT_TRUE(waitForText(logFile(), "listening on 127.0.0.1:47321"));
    auto newDir = dir.path / "new";
    proc fresh({"-no-tray", "-takeover"}, {{"LOCALAPPDATA", newDir.string()}}, dir.path);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(fresh.running());
    EXPECT_FALSE(fs::exists(newDir / "TallwynLink" / "tallwyn-link.log"));
    old.stop();
    EXPECT_TRUE(
        waitForText(newDir / "TallwynLink" / "tallwyn-link.log", "listening on 127.0.0.1:47321"));
}

TEST_F(Process, LogRotatesAcrossStarts) {
    for (int run = 1; run <= 3; ++run) {
        proc p({"-no-tray"}, env(), dir.path);
        // The earlier run's log is still in place until this run has moved it aside.
        if (run > 1)
            ASSERT_TRUE(
                waitForText(logFile().string() + ".old", "marker" + std::to_string(run - 1)));
        ASSERT_TRUE(waitForText(logFile(), "listening on 127.0.0.1:47321"));
        // Tell the runs apart by a rejected page origin in each run's log.
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), 47321));
        // Each run's Origin carries its run number, giving that run's log a unique string.
        std::string req = "GET /serial HTTP/1.1\r\nHost: x\r\nOrigin: http://marker" +
                          std::to_string(run) + ".example\r\nConnection: close\r\n\r\n";
        asio::write(s, asio::buffer(req));
        ASSERT_TRUE(waitForText(logFile(), "marker" + std::to_string(run)));
        // Stopping here frees 47321 before the next run starts.
        p.stop();
    }
    auto current = readFile(logFile());
    auto old = readFile(logFile().string() + ".old");
    EXPECT_NE(current.find("marker3"), std::string::npos);
    EXPECT_EQ(current.find("marker2"), std::string::npos);
    EXPECT_NE(old.find("marker2"), std::string::npos);
    EXPECT_EQ(old.find("marker1"), std::string::npos);
}

TEST_F(Process, TrayModeWithoutATrayServesQuietly) {
    // With no tray available, the helper logs that it will serve without one, keeps running and
    // writes nothing to standard error.
    proc p({"-join", "-share"}, env(), dir.path);
    ASSERT_TRUE(waitForText(logFile(), "no tray available: serving without one"));
    // The join runs beside the page server and reports that there is no board to join.
    EXPECT_TRUE(waitForText(logFile(), "LoRa network: no Tallwyn board found: plug one in over USB"));
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.err(), "");
}

TEST_F(Process, LogFolderFallsBackWithoutLocalAppData) {
    auto state = dir.path / "state";
    // "<unset>" removes LOCALAPPDATA, so the log goes under XDG_STATE_HOME instead.
    proc p({"-no-tray"}, {{"LOCALAPPDATA", "<unset>"}, {"XDG_STATE_HOME", state.string()}},
           dir.path);
    EXPECT_TRUE(
        waitForText(state / "TallwynLink" / "tallwyn-link.log", "listening on 127.0.0.1:47321"));
}

TEST_F(Process, UnwritableLogFolderInTrayMode) {
    // A file where the folder should be: the log cannot be opened, the helper still serves.
    fs::create_directories(appData());
    // A plain file where the log folder should be means the log cannot be opened.
    std::ofstream(appData() / "TallwynLink") << "not a folder";
    proc p({}, env(), dir.path);
    std::this_thread::sleep_for(1000ms);
    EXPECT_TRUE(p.running());
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), 47321), ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(p.err(), "");
}

// SIGTERM and SIGINT end a serving helper in order: "exiting" is its last log line, the
// status is 0 and the helper port is free again.
TEST_F(Process, SignalsStopInOrder) {
    for (int sig : {SIGTERM, SIGINT}) {
        // Removing the log before each round means the last-line check sees only this run's lines.
        fs::remove(logFile());
        proc p({"-no-tray"}, env(), dir.path);
        ASSERT_TRUE(waitForText(logFile(), "listening on 127.0.0.1:47321")) << sig;
        p.signal(sig);
        EXPECT_EQ(p.wait(10s), 0) << sig;
        std::string log = readFile(logFile());
        ASSERT_FALSE(log.empty());
        // Starting at size() - 2 skips the final newline, so rfind finds the newline before the
        // last line. With a single-line log rfind returns npos, npos + 1 wraps to 0, and the whole
        // log is taken.
        std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        EXPECT_TRUE(last.ends_with(" exiting\n")) << sig << ": " << log;
        EXPECT_TRUE(portFree(47321)) << sig;
    }
}
