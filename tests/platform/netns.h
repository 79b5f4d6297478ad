#pragma once

#include <gtest/gtest.h>

namespace tallwyn::testing {

// Whether this test program runs in a network namespace of its own (made in main when
// it runs as root), where it may create interfaces and routes.
bool privateNetwork();

}  // namespace tallwyn::testing

#define REQUIRE_PRIVATE_NETWORK()                                                  \
    do {                                                                           \
        if (!::tallwyn::testing::privateNetwork())                                 \
            GTEST_SKIP() << "SKIPPED: needs root for a private network namespace"; \
    } while (0)
