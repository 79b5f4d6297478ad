// Executable path, elevation, the shell, and the USB identity of serial ports.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/elevation.h"
#include "platform/exepath.h"
#include "platform/windows/instanceid.h"
#include "platform/windows/winutil.h"

namespace tallwyn::platform {
namespace {

using ::testing::StartsWith;

TEST(ExecutablePath, IsThisProgramsFullPath) {
    auto p = executablePath();
    ASSERT_TRUE(p) << p.error().msg;
    EXPECT_TRUE(p->is_absolute());
    // desktop_tests.exe is the name of this test binary.
    EXPECT_EQ(p->filename(), L"desktop_tests.exe");
    EXPECT_TRUE(std::filesystem::exists(*p));
}

TEST(Elevation, AgreesWithTheShellsAdministratorCheck) {
    // With UAC the shell's check is true exactly in an elevated process.
    EXPECT_EQ(isElevated(), IsUserAnAdmin() != FALSE);
}

// The shell call and the executable lookup are both passed in. The recorder reports success
// without starting anything.
TEST(RelaunchElevated, AsksTheShellForRunasOnThisExecutable) {
    std::vector<shellRequest> asked;
    auto record = [&](const shellRequest& r) {
        asked.push_back(r);
        return Status{};
    };
    auto exe = [] {
        return Result<std::filesystem::path>(
            std::filesystem::path(L"C:\\Apps\\Tallwyn Link\\t.exe"));
    };
    ASSERT_TRUE(relaunchElevated("-takeover -join", record, exe));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].verb, "runas");
    EXPECT_EQ(asked[0].file, std::filesystem::path(L"C:\\Apps\\Tallwyn Link\\t.exe"));
    EXPECT_EQ(asked[0].parameters, "-takeover -join");
    // The working directory is the executable's own folder.
    EXPECT_EQ(asked[0].directory, std::filesystem::path(L"C:\\Apps\\Tallwyn Link"));
    EXPECT_EQ(asked[0].show, SW_SHOWNORMAL);

    auto refused = [](const shellRequest&) {
        // The shell's refusal text comes back unchanged as the error.
        return Status(fail("The operation was canceled by the user."));
    };
    auto st = relaunchElevated("-takeover -join", refused, exe);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "The operation was canceled by the user.");

    // When the executable's path cannot be found, the shell is never asked.
    auto noPath = [] { return Result<std::filesystem::path>(fail("no path")); };
    asked.clear();
    EXPECT_FALSE(relaunchElevated("-takeover -join", record, noPath));
    EXPECT_TRUE(asked.empty());
}

// Under Wine "runas" starts the program without a prompt, so the real call is seen to
// start a process and to report a missing file.
TEST(ShellExecute, RunasStartsAProgramOrReportsTheFailure) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::filesystem::path cmd = std::filesystem::path(system) / L"cmd.exe";
    // The braces fill verb, file, parameters, directory and show, in that order.
    EXPECT_TRUE(shellExecute({"runas", cmd, "/c exit 0", cmd.parent_path(), SW_HIDE}));
    auto st = shellExecute(
        {"runas", cmd.parent_path() / L"tallwyn-missing.exe", "", cmd.parent_path(), SW_HIDE});
    ASSERT_FALSE(st);
    // The error message is the system text for the Win32 code.
    EXPECT_EQ(st.error().msg, win::errorText(ERROR_FILE_NOT_FOUND));
}

TEST(InstanceID, USBIdentityOfSerialPorts) {
    struct testCase {
        const char* id;
        bool usb;
        const char* vid;
        const char* pid;
        const char* serial;
        bool onParent;
    };
    // VID and PID come back as uppercase hex, even from lowercase input. A last segment containing
    // '&' yields no serial and sets serialOnParent, and so does an MI_ interface. FTDIBUS ids use
    // '+' separators, and their serial drops the final character. A non-hex VID such as 12G4 makes
    // the id non-USB, as does an empty id.
    const testCase cases[] = {
        {"USB\\VID_10C4&PID_EA60\\0001", true, "10C4", "EA60", "0001", false},
        {"usb\\vid_1a86&pid_7523\\5&2C6F8B3D&0&2", true, "1A86", "7523", "", true},
        {"USB\\VID_303A&PID_1001&MI_00\\7&1D6F0A1&0&0000", true, "303A", "1001", "", true},
        {"FTDIBUS\\VID_0403+PID_6001+A9XK2LQ1A\\0000", true, "0403", "6001", "A9XK2LQ1", false},
        {"ACPI\\PNP0501\\1", false, "", "", "", false},
        {"USB\\VID_12G4&PID_0001\\X", false, "", "", "", false},
        {"", false, "", "", "", false},
    };
    for (const auto& c : cases) {
        auto r = win::parseInstanceID(c.id);
        EXPECT_EQ(r.isUSB, c.usb) << c.id;
        EXPECT_EQ(r.vid, c.vid) << c.id;
        EXPECT_EQ(r.pid, c.pid) << c.id;
        EXPECT_EQ(r.serial, c.serial) << c.id;
        EXPECT_EQ(r.serialOnParent, c.onParent) << c.id;
    }
}

}  // namespace
}  // namespace tallwyn::platform
