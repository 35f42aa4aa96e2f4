#include "cardlink/frame.h"

#include <gtest/gtest.h>

#include "cardlink/commands.h"

using namespace cardlink;

TEST(Frame, HeartbeatIsFilled) {
    EXPECT_EQ(HeartbeatFrame(), (ByteString{0xE6, 0x04, 0x00, 0x0C, 0xF0, 0xEB}));
}
