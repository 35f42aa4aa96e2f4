/*
 * Checks the two sources of a simulated reader's event log: a generator driven by a seed and a
 * loader for CSV files. The generator cases build their spec from one fixed end time and judge
 * each event time by whether cardlink decodes it. The loader cases write a small file into a
 * temporary directory, then compare the events read back or the error thrown.
 */
#include "readersim/loggen.h"

#include <gtest/gtest.h>
#include <QTemporaryDir>
#include <QTextStream>
#include <set>
#include <stdexcept>

#include "cardlink/devicetime.h"
#include "readersim/deviceclock.h"

using namespace readersim;

namespace {

const QDateTime kEnd(QDate(2024, 5, 17), QTime(13, 45, 30));

GeneratedLogSpec Spec(std::size_t count, std::uint32_t seed, double invalidShare = 0) {
    GeneratedLogSpec spec;
    spec.count = count;
    spec.seed = seed;
    spec.invalidShare = invalidShare;
    spec.days = 7;
    spec.end = kEnd;
    return spec;
}

bool Decodes(std::int32_t deviceTime) {
    return cardlink::DecodeDeviceTime(deviceTime) != 0;
}

// The QFile closes as it goes out of scope, so the text is on disk before a loader opens the path.
// The directory must outlive the path, since QTemporaryDir deletes its contents when destroyed.
QString WriteFile(const QTemporaryDir& dir, const char* text) {
    const QString path = dir.filePath(QStringLiteral("log.csv"));
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    file.write(text);
    return path;
}

}  // namespace

TEST(LogGeneration, SameSeedSameLogOtherSeedOtherLog) {
    EXPECT_EQ(GenerateLog(Spec(500, 7)), GenerateLog(Spec(500, 7)));
    EXPECT_NE(GenerateLog(Spec(500, 7)), GenerateLog(Spec(500, 8)));
}

TEST(LogGeneration, TimesRiseWithinTheLastDaysAndAllDecode) {
    const auto log = GenerateLog(Spec(500, 3));
    ASSERT_EQ(log.size(), 500u);
    // Seven days before the end is 2024-05-10 13:45:30, and the bound lies ten minutes before
    // that, at 13:35:30. Starting `previous` from it lets the strict comparison in the loop cover
    // the first event too.
    const std::int32_t earliest = DeviceTimeOf(kEnd.addDays(-7).addSecs(-600));
    std::int32_t previous = earliest;
    std::set<std::uint32_t> cards;
    std::set<std::uint8_t> kinds;
    for (const StoredEvent& e : log) {
        ASSERT_TRUE(Decodes(e.deviceTime));
        EXPECT_GT(e.deviceTime, previous);
        previous = e.deviceTime;
        EXPECT_GE(e.cardNo, 1u);
        EXPECT_LE(e.cardNo, 0xFFFFFFu);
        cards.insert(e.cardNo);
        kinds.insert(e.kindBits);
    }
    EXPECT_LT(previous, DeviceTimeOf(kEnd));
    EXPECT_GT(cards.size(), 10u) << "many cards";
    EXPECT_GE(kinds.size(), 2u) << "more than one entry kind";
}

TEST(LogGeneration, InvalidShareGivesThatManyTimesThatDoNotDecode) {
    const auto log = GenerateLog(Spec(200, 5, 0.1));
    int invalid = 0;
    for (const StoredEvent& e : log) invalid += Decodes(e.deviceTime) ? 0 : 1;
    // The share is an exact count, not a chance per event: 0.1 of 200 events is 20.
    EXPECT_EQ(invalid, 20);
}

TEST(LogCsv, LoadsTimesCardsAndModes) {
    QTemporaryDir dir;
    const QString path = WriteFile(dir,
                                   "time,card,mode\n"
                                   "2024-05-17 13:45:30,123456,2\n"
                                   "\n"
                                   "# a comment\n"
                                   "2024-05-17T13:45:31, 7 ,1\n"
                                   "0x33711780,16777215,0\n");
    const auto log = LoadLogCsv(path);
    ASSERT_EQ(log.size(), 3u);
    // The first field is not the mode column as written: mode 2 gives 1, mode 1 gives 0 and mode 0
    // gives 2.
    EXPECT_EQ(log[0], (StoredEvent{1, 123456, 0x34549AFA}));
    EXPECT_EQ(log[1], (StoredEvent{0, 7, 0x34549AFB}));
    EXPECT_EQ(log[2], (StoredEvent{2, 16777215, 0x33711780}));
}

TEST(LogCsv, BadLinesNameFileAndLine) {
    const char* bad[] = {
        "2024-05-17 13:45:30,123456\n",     "yesterday,123456,1\n",
        "2024-05-17 13:45:30,16777216,1\n", "2024-05-17 13:45:30,-1,1\n",
        "2024-05-17 13:45:30,12,3\n",
    };
    for (const char* text : bad) {
        QTemporaryDir dir;
        const QString path = WriteFile(dir, (std::string("# header comment\n") + text).c_str());
        try {
            LoadLogCsv(path);
            ADD_FAILURE() << "accepted " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find((path + ":2:").toStdString()), std::string::npos)
                << e.what();
        }
    }
    EXPECT_THROW(LoadLogCsv(QStringLiteral("/nonexistent/log.csv")), std::runtime_error);
}
