#pragma once
// Tests that need something from outside the project (an outside peer program, data published
// beside the checkout): where it is missing, such a test is skipped with the reason on a machine
// of a user's, and fails in CI (.ci/run sets VANTOREL_CI), where everything it needs is installed
// or present, so that a peer test never passes there without running.

#include <gtest/gtest.h>

#include <cstdlib>

namespace support::testing {

inline bool in_ci() {
    const char* ci = std::getenv("VANTOREL_CI");
    return ci != nullptr && *ci != '\0';
}

}  // namespace support::testing

// Ends the test when `present` is false: a failure in CI, a skip elsewhere; `what` streams the
// reason (e.g. VANTOREL_REQUIRE(fs::exists(p), "no dialect definitions at " << p)).
#define VANTOREL_REQUIRE(present, what)                                            \
    do {                                                                           \
        if (!(present)) {                                                          \
            if (::support::testing::in_ci()) FAIL() << what << " (required in CI)"; \
            GTEST_SKIP() << what;                                                  \
        }                                                                          \
    } while (false)
