/*
 * Pins the bytes of the messages a simulated reader sends unasked, and the text specs that
 * describe them. The same expected frames are checked twice, once from the frame functions
 * directly and once through parsing a spec and building it, so both routes must agree byte for
 * byte.
 */
#include "readersim/messages.h"

#include <gtest/gtest.h>

#include "cardlink/tests/hex.h"

using namespace readersim;

// In the short forms the second byte counts what follows up to and including the checksum, which
// brings the payload sum to 0 modulo 256: 52 + AE = 100 hex. Card 123456 is 01 E2 40, high byte
// first, and offline sets the top bit of the mode byte, so 3 becomes 83.
TEST(Messages, FramesMatchTheReaderMessageForms) {
    struct Case {
        const char* name;
        ByteString frame;
        const char* expected;
    };
    const Case cases[] = {
        {"clock request", StatusFrame('C'), "E6 02 43 BD EB"},
        {"power-up", StatusFrame('R'), "E6 02 52 AE EB"},
        {"bypass P", StatusFrame('P'), "E6 02 50 B0 EB"},
        {"bypass p", StatusFrame('p'), "E6 02 70 90 EB"},
        {"model 0", StatusFrame('0'), "E6 02 30 D0 EB"},
        {"6-byte card", CardCode6Frame(123456), "E6 06 00 00 01 E2 40 DD EB"},
        {"11-byte card, offline, mode 3", CardCode11Frame(123456, 0x34549AFA, 3, true),
         "E6 0B 83 34 54 9A FA 00 00 01 E2 40 3E EB"},
        {"11-byte card, time 0", CardCode11Frame(123456, 0, 3, false),
         "E6 0B 03 00 00 00 00 00 00 01 E2 40 DA EB"},
        {"13-byte card, mode 3", CardCode13Frame(123456, 0x34549AFA, 3, false),
         "E6 0C 00 0D 03 34 54 9A FA 00 00 01 E2 40 B1 EB"},
    };
    for (const Case& c : cases) {
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, testhex::Bytes(c.expected), c.frame) << c.name;
    }
}

TEST(Messages, SpecsBuildTheirFrames) {
    struct Case {
        const char* spec;
        const char* expected;
    };
    const Case cases[] = {
        {"status:R", "E6 02 52 AE EB"},
        {"card6:123456", "E6 06 00 00 01 E2 40 DD EB"},
        {"card11:123456:3:offline", "E6 0B 83 34 54 9A FA 00 00 01 E2 40 3E EB"},
        {"card13:123456:3", "E6 0C 00 0D 03 34 54 9A FA 00 00 01 E2 40 B1 EB"},
    };
    for (const Case& c : cases) {
        QString error;
        const auto spec = ParseMessageSpec(QString::fromLatin1(c.spec), &error);
        ASSERT_TRUE(spec) << c.spec << ": " << error.toStdString();
        // The device time goes to every build, but the status and card6 frames have no place for
        // it.
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, testhex::Bytes(c.expected),
                            BuildMessage(*spec, 0x34549AFA))
            << c.spec;
    }
}

// Card numbers run from 1 to 16777215. Mode 128 would collide with the offline bit.
TEST(Messages, BadSpecsAreRefused) {
    for (const char* text : {"status:", "status:RR", "card6", "card6:0", "card6:16777216",
                             "card6:12:3", "card11:12:128", "card11:12:x", "beep:1"}) {
        QString error;
        EXPECT_FALSE(ParseMessageSpec(QString::fromLatin1(text), &error)) << text;
        EXPECT_FALSE(error.isEmpty()) << text;
    }
}
