// The line and the stored row of every kind of event, from the events the reader link hears.

#include <gtest/gtest.h>
#include <QTimeZone>

#include <string>
#include <vector>

#include "site/siteschema.h"
#include "cardlink/datetime.h"
#include "readerwatch/eventstore.h"
#include "readerwatch/watchevent.h"

using namespace readerwatch;

namespace {

// The same wall time at a chosen offset from UTC in seconds, so that expected texts differ only in
// their ending: 3600 gives +01:00, -12600 gives -03:30, and 0 gives +00:00, not Z.
QDateTime At(int offsetSeconds) {
    return QDateTime(QDate(2026, 12, 16), QTime(2, 0, 0), QTimeZone(offsetSeconds));
}

const QString kReader = QStringLiteral("10.0.0.7:7000");
// A stamp carries no offset, so it is expected as plain date and time, whatever offset the
// receiving time has.
const cardlink::TDateTime kStamp = cardlink::EncodeDateTime(2024, 5, 17, 13, 45, 30);

struct LineCase {
    const char* name;
    WatchEvent event;
    const char* line;
};

const std::vector<LineCase>& LineCases() {
    static const std::vector<LineCase> cases = {
        {"TimedCardOffline", Heard(kReader, At(3600), cardlink::CardCodeEvent{true, 1, 123456, kStamp, 3}),
         R"({"event":"card","reader":"10.0.0.7:7000","received":"2026-12-16T02:00:00+01:00",)"
         R"("port":1,"card":123456,"stamp":"2024-05-17 13:45:30","mode":3,"offline":true})"},
        {"ShortFormHasNoMode", Heard(kReader, At(0), cardlink::CardCodeEvent{false, 1, 16777215, kStamp, -1}),
         R"({"event":"card","reader":"10.0.0.7:7000","received":"2026-12-16T02:00:00+00:00",)"
         R"("port":1,"card":16777215,"stamp":"2024-05-17 13:45:30","mode":null,"offline":false})"},
        {"UndecodedStampIsNull", Heard(kReader, At(-12600), cardlink::CardCodeEvent{false, 1, 123456, 0, 0}),
         R"({"event":"card","reader":"10.0.0.7:7000","received":"2026-12-16T02:00:00-03:30",)"
         R"("port":1,"card":123456,"stamp":null,"mode":0,"offline":false})"},
        {"BypassOn", Heard(kReader, At(3600), cardlink::BypassEvent{0, 1}),
         R"({"event":"bypass","reader":"10.0.0.7:7000","received":"2026-12-16T02:00:00+01:00",)"
         R"("port":0,"state":1})"},
        {"Powerup", Heard(kReader, At(3600), cardlink::PowerupEvent{0}),
         R"({"event":"powerup","reader":"10.0.0.7:7000","received":"2026-12-16T02:00:00+01:00",)"
         R"("port":0})"},
        {"Connected", Changed(kReader, At(3600), true, "watch started"),
         R"({"event":"connected","reader":"10.0.0.7:7000",)"
         R"("received":"2026-12-16T02:00:00+01:00","reason":"watch started"})"},
        {"LostWithQuotesAndControlsEscaped",
         Changed(QStringLiteral("gate \"B\"\\x:7000"), At(3600), false,
                 QStringLiteral("line\nbreak \u00e9")),
         "{\"event\":\"lost\",\"reader\":\"gate \\\"B\\\"\\\\x:7000\","
         "\"received\":\"2026-12-16T02:00:00+01:00\",\"reason\":\"line\\u000abreak \xc3\xa9\"}"},
    };
    return cases;
}

TEST(EventLine, EveryKindInItsFixedShape) {
    // The whole text is compared, so the order of the fields and the absence of spaces are part of
    // what is held fixed.
    for (const LineCase& c : LineCases()) {
        EXPECT_EQ(EventLine(c.event).toStdString(), c.line) << c.name;
    }
}

// The row holds the values of the line, Null where the line has null or no such field.
TEST(EventRow, EveryKindInTheColumnsOfEvents) {
    const QVariant null;
    struct RowCase {
        const char* name;
        WatchEvent event;
        // In the order of site::kEventsColumns: received, reader, event, port, card, stamp, mode,
        // offline, state, reason. The loop below indexes this list by the column number, so it
        // needs a value or null for every column.
        QVariantList row;
    };
    const QString received = QStringLiteral("2026-12-16T02:00:00+01:00");
    const RowCase cases[] = {
        {"Card",
         Heard(kReader, At(3600), cardlink::CardCodeEvent{true, 1, 123456, kStamp, 3}),
         {received, kReader, "card", 1, 123456, "2024-05-17 13:45:30", 3, 1, null, null}},
        {"ShortCardUndecoded",
         Heard(kReader, At(3600), cardlink::CardCodeEvent{false, 1, 99, 0, -1}),
         {received, kReader, "card", 1, 99, null, null, 0, null, null}},
        {"Bypass",
         Heard(kReader, At(3600), cardlink::BypassEvent{0, 0}),
         {received, kReader, "bypass", 0, null, null, null, null, 0, null}},
        {"Powerup",
         Heard(kReader, At(3600), cardlink::PowerupEvent{0}),
         {received, kReader, "powerup", 0, null, null, null, null, null, null}},
        {"Lost",
         Changed(kReader, At(3600), false, "heartbeat unanswered"),
         {received, kReader, "lost", null, null, null, null, null, null, "heartbeat unanswered"}},
    };
    for (const RowCase& c : cases) {
        const QVariantList row = EventRow(c.event);
        // Ends the test on a wrong count, because the loop uses the row's size to index the
        // columns and the expected values.
        ASSERT_EQ(row.size(), static_cast<qsizetype>(site::kEventsColumns.size())) << c.name;
        for (qsizetype i = 0; i < row.size(); ++i) {
            // Checked apart from the text, because a null QVariant also gives an empty string and
            // would otherwise pass for an empty text.
            EXPECT_EQ(row[i].isNull(), c.row[i].isNull())
                << c.name << " column " << site::kEventsColumns[i].name;
            if (!c.row[i].isNull()) {
                // Compared as text, so the integer type does not matter, but a bool does: offline
                // must be stored as 1, since true would read "true".
                EXPECT_EQ(row[i].toString(), c.row[i].toString())
                    << c.name << " column " << site::kEventsColumns[i].name;
            }
        }
    }
}

}  // namespace
