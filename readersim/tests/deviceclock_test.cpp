/*
 * Checks the reader's clock: decoding of the payload that sets it, refusal of impossible times,
 * and running on from the value set. The host's time is passed in as a function, so the tests move
 * it by hand and need no waiting.
 */
#include "readersim/deviceclock.h"

#include <gtest/gtest.h>

#include "cardlink/tests/hex.h"

using namespace readersim;

TEST(DeviceClock, ParsesTheClockPayload) {
    // After the two leading bytes come second, minute and hour; the last three are day, month and
    // year, all BCD, with 24 read as 2024.
    const auto time = ParseClockPayload(testhex::Bytes("00 02 30 45 13 06 17 05 24"));
    ASSERT_TRUE(time);
    EXPECT_EQ(*time, QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30)));
}

TEST(DeviceClock, RefusesPayloadsThatNameNoTime) {
    const char* bad[] = {
        "00 02 3A 45 13 06 17 05 24",  // second not BCD
        "00 02 60 45 13 06 17 05 24",  // second 60
        "00 02 30 45 24 06 17 05 24",  // hour 24
        "00 02 30 45 13 06 30 02 24",  // 30 February
        "00 02 30 45 13 06 17 00 24",  // month 0
        "00 02 30 45 13 06 17 05",     // too short
    };
    for (const char* payload : bad) {
        EXPECT_FALSE(ParseClockPayload(testhex::Bytes(payload))) << payload;
    }
}

TEST(DeviceClock, RunsOnFromTheValueSet) {
    QDateTime host(QDate(2026, 1, 1), QTime(8, 0, 0));
    DeviceClock clock([&] { return host; });
    EXPECT_EQ(clock.Now(), host) << "the host's clock until set";
    const QDateTime set(QDate(2024, 5, 17), QTime(13, 45, 30));
    clock.Set(set);
    // 90 seconds on the host must move the set time from 13:45:30 to 13:47:00, although the two
    // clocks are years apart.
    host = host.addSecs(90);
    EXPECT_EQ(clock.Now(), set.addSecs(90));
    EXPECT_EQ(clock.NowDeviceTime(), DeviceTimeOf(set.addSecs(90)));
    EXPECT_EQ(clock.LastSet(), set);
}

TEST(DeviceClock, DeviceTimeOfTheWorkedExample) {
    EXPECT_EQ(DeviceTimeOf(QDateTime(QDate(2024, 5, 17), QTime(13, 45, 30))), 0x34549AFA);
}
