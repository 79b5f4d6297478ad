#include "platform/elevation.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <sstream>
#include <system_error>

#include "platform/exepath.h"
#include "platform/runhidden.h"

extern char** environ;

namespace tallwyn::platform {

// Root, or the one capability the network functions need (a binary given
// cap_net_admin, or a service started with it).
bool isElevated() {
    if (::geteuid() == 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

Status spawnProgram(const std::string& name, const std::vector<std::string>& args) {
    auto program = systemProgram(name);
    if (!program) return fail("cannot start " + name + ": " + program.error().msg);
    posix_spawn_file_actions_t actions;
    if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
        return fail(std::generic_category().message(rc));
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> text{name};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail("cannot start " + name + ": " + std::generic_category().message(rc));
    // Not waited for: it outlives this process, which ends once the new one has started.
    return {};
}

Status relaunchElevated(const std::string& args) {
    return relaunchElevated(args, spawnProgram, executablePath);
}

Status relaunchElevated(const std::string& args, const spawnFn& spawn,
                        const std::function<Result<std::filesystem::path>()>& exePath) {
    auto exe = exePath();
    if (!exe) return std::unexpected(exe.error());
    // The parameter text is our own fixed set of options, split at blanks; pkexec
    // starts the program by its full path, never by a name looked up anywhere.
    std::vector<std::string> argv{exe->string()};
    std::istringstream words(args);
    for (std::string w; words >> w;) argv.push_back(w);
    return spawn("pkexec", argv);
}

}  // namespace tallwyn::platform
