// Which rows start when: order, the limit of jobs, a reader listed twice, a stopped run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "batch/startorder.h"

namespace {

using batch::StartOrder;

struct Case {
    const char* name;
    std::vector<QString> keys;  // the reader each row names
    int jobs;
    // Rows ending, one after the other; -1 stops the run instead.
    std::vector<int> ends;
    // What each TakeStartable gave: first the initial one, then one after each entry of ends.
    std::vector<std::vector<int>> started;
    bool finished;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const Case kCases[] = {
    {"OneAtATimeKeepsTheRowsOrder", {"a", "b", "c"}, 1, {0, 1, 2}, {{0}, {1}, {2}, {}}, true},
    {"UpToTheLimitAtOnce",
     {"a", "b", "c", "d", "e"},
     3,
     {1, 0, 2, 3, 4},
     {{0, 1, 2}, {3}, {4}, {}, {}, {}},
     true},
    {"MoreJobsThanRows", {"a", "b"}, 10, {1, 0}, {{0, 1}, {}, {}}, true},
    {"AReaderListedTwiceWaitsForItsFirstRow",
     {"a", "b", "a", "c"},
     4,
     {1, 0, 2, 3},
     {{0, 1}, {}, {2, 3}, {}, {}},
     true},
    {"TheWaitingRowHoldsUpTheRowsAfterIt",
     {"a", "a", "b"},
     2,
     {0, 1, 2},
     {{0}, {1, 2}, {}, {}},
     true},
    {"AStopStartsNothingMoreAndEndsWhenTheJobsAtWorkHaveEnded",
     {"a", "b", "c", "d"},
     2,
     {0, -1, 1, 2},
     {{0, 1}, {2}, {}, {}, {}},
     true},
    {"StoppedWithAJobStillAtWork", {"a", "b", "c"}, 2, {-1, 0}, {{0, 1}, {}, {}}, false},
    {"NoRows", {}, 3, {}, {{}}, true},
};

class StartOrderCase : public ::testing::TestWithParam<Case> {};

TEST_P(StartOrderCase, StartsTheRowsItShould) {
    const Case& c = GetParam();
    StartOrder order(c.keys, c.jobs);
    std::vector<std::vector<int>> started{order.TakeStartable()};
    for (const int row : c.ends) {
        if (row < 0) {
            order.Stop();
        } else {
            order.Ended(row);
        }
        started.push_back(order.TakeStartable());
        EXPECT_LE(order.AtWork(), c.jobs);
    }
    EXPECT_EQ(started, c.started);
    EXPECT_EQ(order.Finished(), c.finished);
}

INSTANTIATE_TEST_SUITE_P(Order, StartOrderCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StartOrder, CountsWhatIsDoneAndAtWork) {
    StartOrder order({"a", "b", "c"}, 2);
    order.TakeStartable();
    EXPECT_EQ(order.AtWork(), 2);
    order.Ended(1);
    EXPECT_EQ(order.Done(), 1);
    EXPECT_EQ(order.AtWork(), 1);
    EXPECT_FALSE(order.Finished());
}

}  // namespace
