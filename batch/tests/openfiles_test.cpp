// How many readers a run serves at once within the process's open-file limit.
#include <gtest/gtest.h>

#include "batch/batchapp.h"

namespace {

TEST(OpenFileLimit, CapsTheJobsToWhatTheDescriptorsAllow) {
    struct Case {
        long openFiles;
        int jobs;
    };
    const Case cases[] = {
        {-1, 1000},                // no limit at all
        {1048576, 1000},           // a usual hard limit: the most --jobs takes
        {1024, 320},               // a usual soft limit: 64 kept back, 3 a job
        {200, 45},       {64, 1},  // never fewer than one
        {0, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(batch::JobsWithinOpenFileLimit(c.openFiles), c.jobs) << c.openFiles;
    }
}

}  // namespace
