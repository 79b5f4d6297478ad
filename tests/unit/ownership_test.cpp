/*
 * Tests the serial port ownership registry and the server's page bookkeeping. A portRegistry maps
 * port keys to portOwner objects, and each owner is either a page, named by its origin's host, or
 * the network. A claim fails while another owner holds the key, and the message names that holder.
 * Owners and page slots let go in their destructors. The server builds a status text from pages
 * and claims for its statusFunc, and infoBody gives the /info JSON.
 */
#include <gtest/gtest.h>

#include <memory>

#include "pageserver/server.h"

using namespace tallwyn;

namespace {
// The returned function captures this, so the recorder must outlive any server that holds it.
struct statusRecorder {
    std::vector<std::pair<std::string, bool>> calls;
    statusFunc func() {
        return [this](const std::string& t, bool a) { calls.emplace_back(t, a); };
    }
};

// A network that reports a fixed last error while not joined.
struct fixedNet : netStatusSource {
    std::string err;
    // Reports err as the status error; with err empty it adds nothing, which the Info test relies
    // on.
    netStatus status() override {
        netStatus s;
        s.error = err;
        return s;
    }
    std::string lastErr() override { return err; }
};
}  // namespace

// Keys are trimmed and upper-cased on every platform, so Linux paths are upper-cased too.
TEST(Ownership, PortKey) {
    EXPECT_EQ(portKey("com5"), "COM5");
    EXPECT_EQ(portKey("  COM5\t"), "COM5");
    EXPECT_EQ(portKey("/dev/ttyUSB0"), "/DEV/TTYUSB0");
}

// One registry walked through a sequence of steps; each step is a claim or a release by
// one of three owners and what it must give.
TEST(Ownership, ClaimReleaseAndOwnerNames) {
    auto reg = std::make_shared<portRegistry>();
    // An owner built with an origin is a page named from that origin's host; one built without is
    // the network.
    portOwner a(reg, "http://localhost:8080"), b(reg, "https://board.local"), net(reg);
    EXPECT_EQ(a.name(), "the page from localhost:8080");
    EXPECT_EQ(net.name(), "the LoRa network");
    EXPECT_EQ(net.what(), portOwner::kind::network);
    EXPECT_EQ(a.what(), portOwner::kind::page);

    enum op { claim, release };
    struct Step {
        const char* what;
        op o;
        portOwner* who;
        std::string port;
        std::string err;  // for a claim: empty when it must succeed
    } steps[] = {
        {"page claims", claim, &a, "COM5", ""},
        {"own port again, other spelling", claim, &a, " com5 ", ""},
        {"conflict names the page", claim, &b, "com5",
         "com5 is in use by the page from localhost:8080; disconnect it there first"},
        {"release by a non-owner", release, &b, "COM5", ""},
        {"still held", claim, &b, "COM5",
         "COM5 is in use by the page from localhost:8080; disconnect it there first"},
        {"release by the owner", release, &a, "Com5", ""},
        {"free again", claim, &b, "COM5", ""},
        {"network claims", claim, &net, "COM7", ""},
        {"conflict names the network", claim, &a, "COM7",
         "COM7 is in use by the LoRa network; disconnect it there first"},
        {"network's port refused to a page", claim, &b, "com7",
         "com7 is in use by the LoRa network; disconnect it there first"},
        {"network releases", release, &net, "COM7", ""},
        {"page takes it", claim, &a, "COM7", ""},
    };
    // Releases are not checked because a release by a non-owner is simply ignored. A claim's error
    // quotes the port as the claimant spelled it ("com5" or "COM5").
    for (const auto& s : steps) {
        if (s.o == release) {
            reg->release(s.port, *s.who);
            continue;
        }
        auto st = reg->claim(s.port, *s.who);
        // A Status converts to true on success, so a succeeding claim is compared as an empty
        // message.
        EXPECT_EQ(st ? std::string() : st.error().msg, s.err) << s.what;
    }
    // The last step's claim by a stands. Lookups go through the same key, so "com7" finds COM7,
    // and an unclaimed port gives nullopt.
    EXPECT_EQ(reg->ownerName("com7"), "the page from localhost:8080");
    EXPECT_EQ(reg->ownerName("COM9"), std::nullopt);
}

// An owner that goes away frees every port it held, even when its server is gone first.
TEST(Ownership, OwnerLeavesInDestructor) {
    auto reg = std::make_shared<portRegistry>();
    portOwner other(reg, "http://other.local");
    {
        portOwner page(reg, "http://localhost:8080");
        ASSERT_TRUE(reg->claim("COM5", page));
        ASSERT_TRUE(reg->claim("COM6", page));
        ASSERT_TRUE(reg->claim("COM9", other));
    }
    // Leaving the inner scope ran page's destructor, which freed both its ports; the listing shows
    // each key with its owner's host.
    EXPECT_EQ(reg->entries(), std::vector<std::string>{"COM9 -> other.local"});
    EXPECT_TRUE(reg->claim("COM5", other));

    std::unique_ptr<portOwner> late;
    {
        boost::asio::io_context io;
        server srv(io, appVersion, {}, nullptr, false);
        // The owner is built from the server's registry and so holds it the same way as reg above.
        // The reset after the server is gone reaches only that registry.
        late = std::make_unique<portOwner>(srv.ports());
        ASSERT_TRUE(srv.claim("COM3", *late));
    }
    late.reset();  // must not touch the destroyed server
}

// The ints are only distinct addresses for admit. At maxPages pages the next admit is refused.
TEST(Ownership, PageSlotLeavesInDestructor) {
    boost::asio::io_context io;
    server srv(io, appVersion, {}, nullptr, false);
    std::vector<int> pages(maxPages + 1);
    std::vector<pageSlot> slots;
    for (int i = 0; i < maxPages; ++i) {
        slots.push_back(srv.admit(&pages[i]));
        ASSERT_TRUE(slots.back().admitted());
    }
    EXPECT_FALSE(srv.admit(&pages[maxPages]).admitted());
    EXPECT_EQ(srv.pageCount(), static_cast<size_t>(maxPages));
    // The first leave frees a place and the second changes nothing.
    slots.front().leave();
    slots.front().leave();  // twice is harmless
    // Destroying a slot that never left frees its place too, so two are now free.
    slots.pop_back();       // destroyed without leaving first
    EXPECT_EQ(srv.pageCount(), static_cast<size_t>(maxPages - 2));
    // The slot is a temporary destroyed at the end of this statement, so the count is back to
    // maxPages - 2 at once.
    EXPECT_TRUE(srv.admit(&pages[maxPages]).admitted());  // and leaves again at once
    EXPECT_EQ(srv.pageCount(), static_cast<size_t>(maxPages - 2));
}

// Each refreshStatus records one call, giving three. The flag is false while no page is connected,
// even though the network holds COM7. Claims are listed sorted by key, so COM10 comes before COM5,
// and the network is shown as lora-network.
TEST(Ownership, StatusTexts) {
    boost::asio::io_context io;
    statusRecorder rec;
    server srv(io, appVersion, {}, rec.func(), false);
    portOwner a(srv.ports(), "http://localhost:8080"), b(srv.ports(), "http://192.168.1.5"),
        net(srv.ports());

    ASSERT_TRUE(srv.claim("COM7", net));
    srv.refreshStatus();  // no pages: idle even while the network holds a port
    pageSlot pa = srv.admit(&a), pb = srv.admit(&b);
    srv.release("COM7", net);
    srv.refreshStatus();
    ASSERT_TRUE(srv.claim("COM5", a));
    ASSERT_TRUE(srv.claim("COM7", net));
    ASSERT_TRUE(srv.claim("COM10", b));
    srv.refreshStatus();

    ASSERT_EQ(rec.calls.size(), 3u);
    EXPECT_EQ(rec.calls[0],
              std::make_pair(std::string("Idle - waiting for the Tallwyn page"), false));
    EXPECT_EQ(rec.calls[1], std::make_pair(std::string("2 page(s) connected, no port open"), true));
    EXPECT_EQ(rec.calls[2],
              std::make_pair(
                  std::string("COM10 -> 192.168.1.5, COM5 -> localhost:8080, COM7 -> lora-network"),
                  true));
    // A claimed port makes the server busy.
    EXPECT_TRUE(srv.busy());
}

// The body is compact JSON in a fixed key order with a final newline. An error key appears after
// drop only when the network reports a non-empty last error.
TEST(Info, BodyWhileNotJoined) {
    boost::asio::io_context io;
    server srv(io, appVersion, {}, nullptr, false);
    const std::string idle =
        R"({"app":"tallwyn-link","busy":false,"net":{"active":false,"tx":0,"rx":0,"drop":0,"sharing":false,"using_gateway":false,"queued":0,"shaped_drops":0,"own_internet":false},"version":")" +
        std::string(appVersion) + "\"}\n";
    EXPECT_EQ(srv.infoBody(), idle);
    fixedNet net;
    srv.setNetStatusSource(&net);
    EXPECT_EQ(srv.infoBody(), idle);
    net.err = "no Tallwyn board found: plug one in over USB";
    EXPECT_NE(srv.infoBody().find(
                  R"("drop":0,"error":"no Tallwyn board found: plug one in over USB","sharing")"),
              std::string::npos);
}
