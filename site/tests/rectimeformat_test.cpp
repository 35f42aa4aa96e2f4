// RECTIME is written by site::RecTimeText and read and written elsewhere by the format
// cardlink::kRecTimeFormat (the console's searches, the history, readersim's logs): the two
// must be the same text, or a record would never match the time it was stored at.
#include <gtest/gtest.h>

#include <QDateTime>

#include "cardlink/datetime.h"
#include "site/recordstable.h"

namespace {

using cardlink::EncodeDateTime;

TEST(RecTimeFormat, ReadsWhatRecTimeTextWritesAndWritesTheSameText) {
    const cardlink::TDateTime times[] = {
        EncodeDateTime(2024, 2, 29, 23, 59, 58), EncodeDateTime(2001, 1, 2, 3, 4, 5),
        EncodeDateTime(1999, 12, 31, 0, 0, 0, 999),  // the fraction is dropped by both
    };
    for (const cardlink::TDateTime time : times) {
        const QString text = site::RecTimeText(time);
        SCOPED_TRACE(text.toStdString());
        const QDateTime read = QDateTime::fromString(text, cardlink::kRecTimeFormat);
        ASSERT_TRUE(read.isValid());
        const QDateTime stored = cardlink::ToQDateTime(time);
        EXPECT_EQ(read, stored.addMSecs(-stored.time().msec()));
        EXPECT_EQ(stored.toString(cardlink::kRecTimeFormat), text);
    }
}

}  // namespace
