// An object bound to one thread stops the process when another uses it, in the builds with the
// checks; its own thread uses it freely.
#include "shell/threadbound.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadBound, ItsOwnThreadUsesItFreely) {
    const shell::ThreadBound bound;
    bound.Check("a test object");
    EXPECT_TRUE(bound.OnThread());
    bool elsewhere = true;
    std::thread other([&] { elsewhere = bound.OnThread(); });
    other.join();
    EXPECT_FALSE(elsewhere);
}

TEST(ThreadBoundDeathTest, AnotherThreadStopsTheProcessNamingTheObject) {
    if (!shell::kThreadChecks) GTEST_SKIP() << "a release build has no thread checks";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const shell::ThreadBound bound;
    EXPECT_DEATH(
        {
            std::thread other([&] { bound.Check("a test object"); });
            other.join();
        },
        "fault: a test object used on a thread other than its own");
}

}  // namespace
