// The carried driver library and the TUN device over Wintun's API. The driver itself
// cannot run here; the device is driven through a stand-in for the library's functions
// that keeps its rings in memory and signals a real event.
#include "platform/wintun.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "platform/exepath.h"
#include "platform/windows/wintun_api.h"
#include "platform/windows/winutil.h"
#include "windows/testdir.h"

namespace tallwyn::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<unsigned char> bytes(std::string s) {
    return {s.begin(), s.end()};
}

TEST(EnsureWintun, WithoutCarriedBytesFailsBeforeLookingAnywhere) {
    int lookups = 0;
    auto st = ensureWintunWith({}, [&] {
        ++lookups;
        return Result<fs::path>(fs::path("C:\\x.exe"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "this build of Tallwyn Link has no Wintun driver");
    EXPECT_EQ(lookups, 0);
}

TEST(EnsureWintun, WritesMissingOrDifferentFilesAndLeavesEqualOnes) {
    testing::tempDir dir;
    auto carried = bytes(std::string("MZ\x90\0stand-in driver", 19));
    auto exe = [&] { return Result<fs::path>(dir.path() / "tallwyn-link.exe"); };
    fs::path dll = dir.path() / "wintun.dll";
    std::string want(carried.begin(), carried.end());

    ASSERT_TRUE(ensureWintunWith(carried, exe));
    EXPECT_EQ(testing::readAll(dll), want);

    // Equal bytes are not rewritten: the file keeps its old modification time.
    auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(dll, old);
    auto before = fs::last_write_time(dll);
    EXPECT_TRUE(ensureWintunWith(carried, exe));
    EXPECT_EQ(fs::last_write_time(dll), before);

    for (std::string other : {std::string("short"), std::string(want.size(), 'x'), want + "more"}) {
        testing::writeAll(dll, other);
        ASSERT_TRUE(ensureWintunWith(carried, exe));
        EXPECT_EQ(testing::readAll(dll), want);
    }
    std::string oneByteOff = want;
    oneByteOff.back() ^= 1;
    testing::writeAll(dll, oneByteOff);
    ASSERT_TRUE(ensureWintunWith(carried, exe));
    EXPECT_EQ(testing::readAll(dll), want);

    // A target that cannot be written (a folder of that name stands in for a refused
    // write; permissions do not stop the administrator these tests run as).
    fs::remove(dll);
    fs::create_directory(dll);
    auto st = ensureWintunWith(carried, exe);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "cannot write " + win::narrow(dll.wstring()) + ": " +
                                  win::errorText(ERROR_ACCESS_DENIED));

    auto noPath = [] { return Result<fs::path>(fail("no path")); };
    EXPECT_EQ(ensureWintunWith(carried, noPath).error().msg, "no path");
}

// The bytes this build carries are the file it was given, and land beside the program.
TEST(EnsureWintun, CarriesTheLibraryTheBuildWasGiven) {
    std::string given = TALLWYN_TEST_WINTUN_DLL;
    if (given.empty()) {
        EXPECT_TRUE(wintunDLL().empty());
        EXPECT_EQ(ensureWintun().error().msg, "this build of Tallwyn Link has no Wintun driver");
        return;
    }
    // The build's path is a Linux one; Wine shows the host's root as drive Z:.
    std::string file = testing::readAll(fs::path("Z:" + given));
    ASSERT_FALSE(file.empty());
    auto carried = wintunDLL();
    EXPECT_EQ(std::string(carried.begin(), carried.end()), file);
    fs::path dll = executablePath()->parent_path() / "wintun.dll";
    std::error_code ec;
    fs::remove(dll, ec);
    ASSERT_TRUE(ensureWintun());
    EXPECT_EQ(testing::readAll(dll), file);
    fs::remove(dll, ec);
}

TEST(LoadWintun, ReportsAMissingLibraryOrMissingFunctions) {
    auto missing = win::loadWintun(fs::temp_directory_path() / "tallwyn-none" / "wintun.dll");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().msg, StartsWith("cannot load "));
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    auto wrong = win::loadWintun(fs::path(system) / L"kernel32.dll");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().msg, HasSubstr("kernel32.dll: "));
}

// A stand-in for the library: one adapter, one session, rings as queues.
struct fakeWintun {
    std::deque<std::vector<uint8_t>> toReceive;  // what the system sends us
    std::vector<std::vector<uint8_t>> sent;      // what we handed the system
    std::vector<std::unique_ptr<BYTE[]>> held;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD capacity = 0;
    bool failCreate = false, ringFull = false;
    // Written by whichever thread closes the device.
    std::atomic<bool> ended = false, closed = false;
    // Runs inside the next receive call, on the receiving thread.
    std::function<void()> onReceive;
    std::wstring name, type;
    int released = 0;

    ~fakeWintun() { CloseHandle(event); }
    void deliver(std::vector<uint8_t> p) {
        toReceive.push_back(std::move(p));
        SetEvent(event);
    }
};
fakeWintun* fake = nullptr;
int adapterToken = 0, sessionToken = 0;

win::wintunAPI fakeAPI() {
    win::wintunAPI api;
    api.createAdapter = [](const wchar_t* name, const wchar_t* type, const GUID* guid) -> void* {
        if (fake->failCreate || guid) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        fake->name = name;
        fake->type = type;
        return &adapterToken;
    };
    api.closeAdapter = [](void*) { fake->closed = true; };
    api.getAdapterLUID = [](void*, uint64_t* luid) { *luid = 0; };
    api.startSession = [](void*, DWORD capacity) -> void* {
        fake->capacity = capacity;
        return &sessionToken;
    };
    api.endSession = [](void*) { fake->ended = true; };
    api.getReadWaitEvent = [](void*) { return fake->event; };
    api.receivePacket = [](void*, DWORD* size) -> BYTE* {
        if (auto hook = std::exchange(fake->onReceive, nullptr)) hook();
        if (fake->toReceive.empty()) {
            ResetEvent(fake->event);
            SetLastError(ERROR_NO_MORE_ITEMS);
            return nullptr;
        }
        auto p = std::move(fake->toReceive.front());
        fake->toReceive.pop_front();
        fake->held.push_back(std::make_unique<BYTE[]>(p.size() + 1));
        std::copy(p.begin(), p.end(), fake->held.back().get());
        *size = static_cast<DWORD>(p.size());
        return fake->held.back().get();
    };
    api.releaseReceivePacket = [](void*, const BYTE*) { ++fake->released; };
    api.allocateSendPacket = [](void*, DWORD size) -> BYTE* {
        if (fake->ringFull) {
            SetLastError(ERROR_BUFFER_OVERFLOW);
            return nullptr;
        }
        fake->sent.emplace_back(size);
        return fake->sent.back().data();
    };
    api.sendPacket = [](void*, const BYTE*) {};
    return api;
}

class WintunDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override { fake = &state; }
    void TearDown() override { fake = nullptr; }
    std::unique_ptr<tunDevice> create() {
        auto dev =
            win::createWintunDevice(io.get_executor(), fakeAPI(), "Tallwyn-LoRa", "Tallwyn", 576);
        EXPECT_TRUE(dev) << dev.error().msg;
        return dev ? std::move(*dev) : nullptr;
    }
    // Runs one read to its end, with `during` started beside it; bounded in time.
    Status readOnce(tunDevice& dev, std::vector<std::vector<uint8_t>>& out,
                    std::function<void()> during = {}) {
        auto result = asio::co_spawn(io, dev.readBatch(out), asio::use_future);
        asio::steady_timer later(io, std::chrono::milliseconds(100));
        if (during) later.async_wait([&](auto) { during(); });
        io.run_for(std::chrono::seconds(10));
        io.restart();
        if (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return fail("read still pending");
        return result.get();
    }
    fakeWintun state;
    asio::io_context io;
};

TEST_F(WintunDeviceTest, CreatesWithTheNameTypeAndAPowerOfTwoRing) {
    auto dev = create();
    ASSERT_TRUE(dev);
    EXPECT_EQ(state.name, L"Tallwyn-LoRa");
    EXPECT_EQ(state.type, L"Tallwyn");
    EXPECT_GE(state.capacity, 0x20000u);
    EXPECT_LE(state.capacity, 0x4000000u);
    EXPECT_EQ(state.capacity & (state.capacity - 1), 0u);
    dev->close();
    EXPECT_TRUE(state.ended && state.closed);

    state.failCreate = true;
    auto refused =
        win::createWintunDevice(io.get_executor(), fakeAPI(), "Tallwyn-LoRa", "Tallwyn", 576);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().msg, win::errorText(ERROR_ACCESS_DENIED));
}

TEST_F(WintunDeviceTest, ReadWaitsForPacketsAndReturnsAtMostOneBatch) {
    auto dev = create();
    std::vector<std::vector<uint8_t>> got;
    // Nothing there yet: the read waits on the event until packets arrive.
    ASSERT_TRUE(readOnce(*dev, got, [&] {
        state.deliver({0x45, 1});
        state.deliver({0x45, 2});
    }));
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{0x45, 1}, {0x45, 2}}));
    EXPECT_EQ(state.released, 2);

    for (uint8_t i = 0; i < dev->batchSize() + 3; ++i) state.deliver({i});
    ASSERT_TRUE(readOnce(*dev, got));
    EXPECT_EQ(got.size(), dev->batchSize());
    ASSERT_TRUE(readOnce(*dev, got));
    EXPECT_EQ(got.size(), 3u);
}

TEST_F(WintunDeviceTest, CloseEndsAPendingRead) {
    auto dev = create();
    std::vector<std::vector<uint8_t>> got;
    auto st = readOnce(*dev, got, [&] { dev->close(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "the adapter is closed");
    EXPECT_TRUE(state.ended && state.closed);
}

// A close from another thread while a receive is inside the session waits for it to
// leave before the session ends under it.
TEST_F(WintunDeviceTest, CloseWaitsForAReceiveInProgressOnAnotherThread) {
    auto dev = create();
    std::promise<void> entered, release;
    auto released = release.get_future();
    std::atomic<bool> endedDuringReceive = false;
    state.onReceive = [&] {
        entered.set_value();
        released.wait();
        endedDuringReceive = state.ended.load();
    };
    state.deliver({0x45, 1});
    std::vector<std::vector<uint8_t>> got;
    Status readResult;
    std::thread reader([&] { readResult = readOnce(*dev, got); });
    entered.get_future().wait();
    std::thread closer([&] { dev->close(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(state.ended) << "the session ended under a receive";
    release.set_value();
    closer.join();
    reader.join();
    EXPECT_FALSE(endedDuringReceive);
    EXPECT_TRUE(state.ended && state.closed);
    EXPECT_TRUE(readResult);
    EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{0x45, 1}}));
    // Once closed, nothing enters the session again.
    EXPECT_FALSE(readOnce(*dev, got));
}

TEST_F(WintunDeviceTest, WritesCopyPacketsAndDropWhenTheRingIsFull) {
    auto dev = create();
    std::vector<uint8_t> a{0x45, 0, 0, 20}, b{0x45, 9};
    ASSERT_TRUE(dev->writeBatch({a, b}));
    EXPECT_EQ(state.sent, (std::vector<std::vector<uint8_t>>{a, b}));
    state.ringFull = true;
    EXPECT_TRUE(dev->writeBatch({a}));
    EXPECT_EQ(state.sent.size(), 2u);
    dev->close();
    EXPECT_FALSE(dev->writeBatch({a}));
}

}  // namespace
}  // namespace tallwyn::platform
