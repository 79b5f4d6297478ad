#include "platform/runhidden.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

extern char** environ;

namespace tallwyn::platform {

namespace {

std::string trimmed(const std::string& s) {
    const char* ws = " \t\r\n";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string errnoText(int err) {
    return std::generic_category().message(err);
}

// Closes what it holds on every way out.
struct fdGuard {
    int fd = -1;
    ~fdGuard() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

std::string exitStatusText(uint32_t code) {
    if (code < 65536) return "exit status " + std::to_string(code);
    char buf[32];
    std::snprintf(buf, sizeof buf, "exit status 0x%x", code);
    return buf;
}

// Only the system's own folders: a program of the same name planted in the current
// folder or earlier on PATH must never run with our rights.
Result<std::filesystem::path> systemProgram(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos)
        return fail("not a system program: " + name);
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return fail("executable file not found in /usr/sbin, /sbin, /usr/bin or /bin");
}

hiddenResult runHidden(const std::string& name, const std::vector<std::string>& args) {
    auto program = systemProgram(name);
    if (!program) return {"", fail("cannot start " + name + ": " + program.error().msg)};
    auto cannotStart = [&](int err) {
        return hiddenResult{"", fail("cannot start " + name + ": " + errnoText(err))};
    };

    // Close-on-exec, so a command started at the same time on another thread does not
    // keep our pipe open; the child gets its copies through dup2 below.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) return cannotStart(errno);
    fdGuard readEnd{ends[0]}, writeEnd{ends[1]};

    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return cannotStart(rc);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, 2);
    // Whatever else this process holds (a descriptor opened without close-on-exec by
    // any code) stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::vector<std::string> argvText{name};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return cannotStart(rc);
    // Our copy goes, so the pipe ends when the child (and anything it started) is done.
    writeEnd.reset();

    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR)
            return {trimmed(out), fail("wait for " + name + ": " + errnoText(errno))};
    }
    if (WIFEXITED(wstatus)) {
        int code = WEXITSTATUS(wstatus);
        if (code != 0) return {trimmed(out), fail(exitStatusText(static_cast<uint32_t>(code)))};
        return {trimmed(out), {}};
    }
    std::string sig = WIFSIGNALED(wstatus) ? ::strsignal(WTERMSIG(wstatus)) : "stopped";
    if (!sig.empty()) sig[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sig[0])));
    return {trimmed(out), fail("signal: " + sig)};
}

}  // namespace tallwyn::platform
