#include <gtest/gtest.h>

#include "fixture.h"

using namespace fixture;

// Closing the page server at exit: the listener stops, every page ends and its port is
// closed with the page's own reason and freed, and close returns once they are gone.
TEST(ServerClose, EndsPagesAndFreesTheirPorts) {
    logCapture log;
    pty dev;
    ::setenv("TALLWYN_EXTRA_PORTS", dev.path().c_str(), 1);
    helper h;
    page p;
    ASSERT_FALSE(p.connect(h.port, "http://localhost:8080"));
    p.read();  // hello
    p.sendText(openReq(dev.path()));
    auto opened = p.readJSON();
    ASSERT_TRUE(opened.is_object());
    ASSERT_EQ(opened.at("op").as_string(), "opened");

    std::atomic<bool> closed{false};
    asio::co_spawn(h.io, h.srv.close(), [&](std::exception_ptr) { closed = true; });
    EXPECT_TRUE(log.waitFor("closed " + dev.path() + ": page disconnected"));
    EXPECT_TRUE(log.waitFor("client disconnected: http://localhost:8080"));
    for (int i = 0; i < 300 && !closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(closed);
    EXPECT_EQ(h.sessionCount(), 0u);

    // The page sees its connection end, and nobody new gets in.
    auto m = p.read(2000ms);
    EXPECT_FALSE(m.timedOut);
    EXPECT_TRUE(m.ec);
    page late;
    EXPECT_TRUE(late.connect(h.port, "http://localhost:8080"));

    tallwyn::portOwner other(h.srv.ports(), "http://other.local");
    EXPECT_TRUE(h.srv.claim(dev.path(), other));
    ::unsetenv("TALLWYN_EXTRA_PORTS");
}
