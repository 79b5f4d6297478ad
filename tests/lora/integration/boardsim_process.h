/*
 * The constructor parses the "board" lines up to "ready" into boards_, in the order they arrive.
 * command sends one line and returns exactly one reply line, and stats, stat and await build on
 * it. readLine keeps any bytes past a newline in buf_ for the next call. Copying is deleted
 * because the object owns the pid and both pipe ends.
 */
#pragma once

// Runs tallwyn-boardsim as a child process: its board lines, its control commands over
// standard input, and its end by its own process id.

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

// Passed to posix_spawn so the simulator inherits this process's environment.
extern char** environ;

namespace tallwyn::testsim {

class boardSim {
  public:
    explicit boardSim(std::vector<std::string> args) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child must not hold in[1], or closing toSim_ would never give it end of input.
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // argv[0] is the same path that is spawned.
        args.insert(args.begin(), TALLWYN_BOARDSIM);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid_, TALLWYN_BOARDSIM, &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        // The parent closed out[1], so a read on fromSim_ returns 0 once the simulator exits.
        toSim_ = in[1];
        fromSim_ = out[0];
        if (rc != 0) throw std::runtime_error("cannot start the board simulator");
        // Each line may take up to 10 s, and any line other than "board ..." or "ready" aborts.
        for (;;) {
            std::string line = readLine(std::chrono::seconds(10));
            if (line == "ready") break;
            if (line.rfind("board ", 0) != 0) throw std::runtime_error("unexpected: " + line);
            std::map<std::string, std::string> kv;
            // For example, "board 2 name=x pty=/dev/pts/5" gives {name: x, pty: /dev/pts/5}. Words
            // without '=' are skipped, and a repeated key keeps its last value.
            std::istringstream ws(line.substr(6));
            std::string w;
            ws >> w;  // the number
            while (ws >> w)
                if (auto eq = w.find('='); eq != std::string::npos)
                    kv[w.substr(0, eq)] = w.substr(eq + 1);
            boards_.push_back(kv);
        }
    }

    ~boardSim() {
        ::close(toSim_);  // the simulator ends when its standard input closes
        // Polls 50 times at 20 ms, about 1 s, before forcing the end.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            ::usleep(20'000);
        }
        // pid_ is still positive only if the child was not reaped, so it is killed and then waited
        // on to leave no zombie.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(fromSim_);
    }

    boardSim(const boardSim&) = delete;
    boardSim& operator=(const boardSim&) = delete;

    // A key of board n's line (1-based): ip, name, pty, link.
    std::string board(int n, const std::string& key) const { return boards_.at(n - 1).at(key); }

    // Every command is expected to answer with one line within 5 s, and a short write throws.
    std::string command(const std::string& line) {
        std::string l = line + "\n";
        if (::write(toSim_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            throw std::runtime_error("cannot write to the simulator");
        return readLine(std::chrono::seconds(5));
    }

    // The reply must begin with "ok". For example, "ok rx=3 tx=1" gives {rx: 3, tx: 1}.
    std::map<std::string, std::string> stats(int n) {
        std::string reply = command("stats " + std::to_string(n));
        std::map<std::string, std::string> kv;
        std::istringstream ws(reply);
        std::string w;
        ws >> w;
        if (w != "ok") throw std::runtime_error("stats: " + reply);
        while (ws >> w)
            if (auto eq = w.find('='); eq != std::string::npos)
                kv[w.substr(0, eq)] = w.substr(eq + 1);
        return kv;
    }
    // std::stoi throws when the value is not a number.
    int stat(int n, const std::string& key) { return std::stoi(stats(n).at(key)); }

    // Board n's counter or mode once it shows want, or what it shows after 2 s: the
    // simulator handles a board's input and the control commands independently.
    std::string await(int n, const std::string& key, const std::string& want) {
        // 100 tries at 20 ms each; the caller compares the last value seen.
        std::string v;
        for (int i = 0; i < 100; ++i) {
            v = stats(n).at(key);
            if (v == want) break;
            ::usleep(20'000);
        }
        return v;
    }

  private:
    std::string readLine(std::chrono::milliseconds limit) {
        // The deadline is fixed once, so the limit covers the whole line across several reads.
        auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // An earlier read may have brought more than one line, so the buffer is checked before
            // reading.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) throw std::runtime_error("the simulator did not answer");
            pollfd p{fromSim_, POLLIN, 0};
            // A timeout or interrupted poll loops back to the deadline check.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[512];
            ssize_t n = ::read(fromSim_, tmp, sizeof tmp);
            if (n <= 0) throw std::runtime_error("the simulator ended");
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int toSim_ = -1;
    int fromSim_ = -1;
    std::string buf_;
    std::vector<std::map<std::string, std::string>> boards_;
};

}  // namespace tallwyn::testsim
