// Both programs across a slow, lossy link rather than loopback: the simulated reader on one side
// of a wire with a 300 ms round trip that loses 2 % of the packets each way, the program on the
// other (slow_link.h). A harvest with clrafter, the same with the reader's clock set, one whose
// link goes dark for 15 s in the middle of the download, and a card upload. Every record is
// stored once, no log is cleared before its records are stored, and the run after completes and
// leaves the reader unlocked and empty; every card block is written once, in order.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <map>
#include <ostream>

#include "robustness_site.h"
#include "slow_link.h"

namespace robustness {
namespace {

using site::testing::SiteFixture;
using Side = SlowLink::Side;

const SlowLink::Shape kShape{.oneWayDelayMs = 150, .lossPercent = 2.0};
constexpr int kDarkMs = 15000;
// A stamp taken on the site before a request went out is at least the wire's delay older than
// the request's arrival at the reader; this much of it is allowed for the clocks' rounding.
constexpr qint64 kStampSlackMs = 50;

// Builds the link or skips the test, saying why.
class SlowLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const QString missing = SlowLink::Missing();
        if (!missing.isEmpty()) GTEST_SKIP() << "no slow link here: " << missing.toStdString();
        ASSERT_TRUE(link.Start(kShape)) << link.Error().toStdString();
    }

    // Starts the simulator on the readers' side with `arguments`.
    void StartReader(QStringList arguments) {
        sim.SetChildProcessModifier(link.Into(Side::Readers));
        arguments << "--bind" << SlowLink::Address(Side::Readers);
        ASSERT_TRUE(sim.Start(arguments)) << sim.ErrorText().toStdString();
    }

    // Declared first, so that it goes last: the processes in its namespaces go before it.
    SlowLink link;
    readersim::testing::SimProcess sim;
};

struct SlowHarvest {
    const char* name;
    const char* label;  // the matrix row
    bool setClock;
    bool darkMidDownload;  // the link goes dark once page 1 is asked for
    int boundSeconds;      // each run
    int nextRuns = 1;      // the runs after the first, each judged
};

void PrintTo(const SlowHarvest& c, std::ostream* out) {
    *out << c.name;
}

class SlowHarvests : public SlowLinkTest, public ::testing::WithParamInterface<SlowHarvest> {};

constexpr int kRecords = 150;  // pages 0 to 4

// When each record was first stored, by card: a trigger stamps every row that goes in.
void StampInserts(const SiteFixture& site) {
    site.Execute(QStringLiteral("CREATE TABLE stored_at (card INTEGER, at_ms INTEGER)"));
    site.Execute(QStringLiteral(
        "CREATE TRIGGER stamp_records AFTER INSERT ON records BEGIN INSERT INTO stored_at "
        "VALUES (NEW.CARDNO, CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)); "
        "END"));
}

std::map<qint64, qint64> StoredAt(const SiteFixture& site) {
    std::map<qint64, qint64> first;
    for (const QStringList& row :
         site.Rows(QStringLiteral("SELECT card, MIN(at_ms) FROM stored_at GROUP BY card"))) {
        first[row[0].toLongLong()] = row[1].toLongLong();
    }
    return first;
}

TEST_P(SlowHarvests, StoreEveryRecordOnceAndClearOnlyWhatIsStored) {
    const SlowHarvest& c = GetParam();
    SiteFixture site(QStringLiteral("logharvest"));
    site.CreateDatabase();
    StampInserts(site);
    const auto log = Sequence(kRecords, 300000, QStringLiteral("2024-05-17 08:00:00"));
    StartReader({"--readers", "1", "--log-csv", "0:" + WriteLogCsv(site.Dir(), "reader.csv", log)});
    site::testing::ReaderRow row;
    row.ipaddr = SlowLink::Address(Side::Readers);
    row.ipport = QString::number(sim.Ports()[0]);
    row.setclk = c.setClock ? 1 : 0;
    row.clrafter = 1;
    site.AddReader(row);
    site.SetChildProcessModifier(link.Into(Side::Site));

    // The cut: from the moment page 1 has been asked for, for kDarkMs.
    qint64 darkFrom = 0;
    qint64 darkUntil = 0;
    QTimer watch;
    QTimer dark;
    dark.setSingleShot(true);
    QObject::connect(&dark, &QTimer::timeout, [&] {
        EXPECT_TRUE(link.Restore()) << link.Error().toStdString();
        darkUntil = QDateTime::currentMSecsSinceEpoch();
    });
    if (c.darkMidDownload) {
        watch.setInterval(50);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (!sim.Snapshot()) return;
            const auto history = ReaderReport(sim.ReaderState(0)).History();
            if (std::none_of(history.begin(), history.end(), [](const HeardRequest& r) {
                    return r.command == QLatin1String("read-log-page") && r.number >= 1;
                })) {
                return;
            }
            watch.stop();
            ASSERT_TRUE(link.Cut()) << link.Error().toStdString();
            darkFrom = QDateTime::currentMSecsSinceEpoch();
            dark.start(kDarkMs);
        });
        watch.start();
    }

    const QProcessEnvironment environment = OfflineEnvironment({});
    const TimedRun first = RunTimed(site, c.boundSeconds * 1000, environment);
    watch.stop();
    if (dark.isActive()) {
        // The run gave up before the link came back: the next one starts once it is.
        QThread::msleep(static_cast<unsigned long>(std::max(0, dark.remainingTime())));
        dark.stop();
        EXPECT_TRUE(link.Restore()) << link.Error().toStdString();
        darkUntil = QDateTime::currentMSecsSinceEpoch();
    }
    std::vector<TimedRun> next;
    for (int k = 0; k < c.nextRuns; ++k) {
        next.push_back(RunTimed(site, c.boundSeconds * 1000, environment));
    }
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    QStringList lines = first.result.stderrLines;
    QStringList nextSeconds;
    for (const TimedRun& run : next) {
        lines << QStringLiteral("-- next run --") << run.result.stderrLines;
        nextSeconds << QString::number(run.seconds, 'f', 1);
    }
    const std::string output = lines.join(QLatin1Char('\n')).toStdString();

    ASSERT_TRUE(first.result.finished) << "not over within " << c.boundSeconds << " s\n" << output;
    const bool firstStopped = !first.result.Lines(QStringLiteral("stopped")).isEmpty();
    EXPECT_EQ(first.result.exitCode, firstStopped ? 4 : 0) << output;
    // Only a dark link may stop the reader; a slow one is served in one run.
    if (!c.darkMidDownload) {
        EXPECT_FALSE(firstStopped) << output;
    }
    for (const TimedRun& run : next) {
        ASSERT_TRUE(run.result.finished) << output;
        EXPECT_EQ(run.result.exitCode, 0) << output;
        EXPECT_TRUE(run.result.Lines(QStringLiteral("stopped")).isEmpty()) << output;
    }

    const ReaderReport reader(sim.ReaderState(0));
    const Accounting a = Account(log, reader, StoredKeys(site));
    EXPECT_EQ(a.lost, 0);
    EXPECT_EQ(a.twice, 0);
    EXPECT_EQ(a.stored, kRecords) << output;
    EXPECT_EQ(a.left, 0) << output;
    EXPECT_FALSE(reader.Locked());

    // No clear before the records it takes are stored: every record stamped well before the
    // first clear arrived.
    const auto history = reader.History();
    const auto clear = std::find_if(history.begin(), history.end(), [](const HeardRequest& r) {
        return r.command == QLatin1String("clear-log");
    });
    ASSERT_NE(clear, history.end()) << output;
    const qint64 sentBy = clear->atMs - kShape.oneWayDelayMs + kStampSlackMs;
    const std::map<qint64, qint64> storedAt = StoredAt(site);
    int storedLate = 0;
    for (const LogLine& line : log) {
        const auto found = storedAt.find(line.card);
        if (found == storedAt.end() || found->second >= sentBy) ++storedLate;
    }
    EXPECT_EQ(storedLate, 0) << "records stored after the clear went out";

    if (c.darkMidDownload) {
        // The link went dark mid download and the download went on after it came back.
        ASSERT_GT(darkFrom, 0) << "the link never went dark";
        EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                                [&](const HeardRequest& r) {
                                    return r.command == QLatin1String("read-log-page") &&
                                           r.atMs > darkUntil;
                                }))
            << "no page asked for after the link came back\n"
            << output;
        EXPECT_GT(clear->atMs, darkUntil);
    }

    AddMatrixRow(QStringLiteral("Over a slow link (%1 ms round trip, %2 % loss each way; %3 "
                                "records in 5 pages, clrafter on)")
                     .arg(2 * kShape.oneWayDelayMs)
                     .arg(kShape.lossPercent)
                     .arg(kRecords),
                 {"case", "run s", "run", "next runs s", "stored", "left on reader", "lost",
                  "stored twice", "reader after"},
                 {c.label, QString::number(first.seconds, 'f', 1),
                  firstStopped ? "reader stopped" : "done", nextSeconds.join(QStringLiteral(", ")),
                  QString::number(a.stored), QString::number(a.left), QString::number(a.lost),
                  QString::number(a.twice), reader.Locked() ? "locked" : "unlocked"});
}

const SlowHarvest kSlowHarvests[] = {
    {"Harvest", "harvest", false, false, 60},
    // The reader acknowledges the clock packet, whose reply is not awaited: over this link the
    // acknowledgement arrives while the options request waits for its reply, and that reply
    // arrives just as the capacity request is due. Which comes first turns on a few ms, so
    // several runs are judged.
    {"SettingTheClock", "harvest, setclk on", true, false, 60, 3},
    {"DarkFor15sMidDownload", "harvest, dark 15 s from page 1 on", false, true, 120},
};

INSTANTIATE_TEST_SUITE_P(SlowLink, SlowHarvests, ::testing::ValuesIn(kSlowHarvests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlowLinkTest, CardUploadWritesEveryBlockOnceInOrder) {
    SiteFixture site(QStringLiteral("cardloader"));
    site.CreateDatabase();
    StartReader({"--readers", "1"});
    const QString host = SlowLink::Address(Side::Readers);
    std::vector<Card> cards;
    for (int i = 0; i < 30; ++i) {  // blocks 0 to 2
        cards.push_back({700000 + i, QStringLiteral("Far %1").arg(i)});
        site.AddAccess(host, cards.back().number, cards.back().name);
    }
    site.AddReader({host, QString::number(sim.Ports()[0])});
    site.SetChildProcessModifier(link.Into(Side::Site));

    const TimedRun run = RunTimed(site, 60000, OfflineEnvironment({}));
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    const std::string output = run.result.stderrLines.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(run.result.finished) << output;
    EXPECT_EQ(run.result.exitCode, 0) << output;

    const ReaderReport reader(sim.ReaderState(0));
    const QStringList expected = ExpectedBlockPayloads(cards);
    std::vector<std::pair<int, QString>> blocks;
    for (int k = 0; k < expected.size(); ++k) blocks.emplace_back(k, expected[k]);
    EXPECT_EQ(reader.BlockWrites(), blocks);
    EXPECT_FALSE(reader.Locked());

    std::vector<Card> listed;
    for (const QStringList& row : site.Rows(
             QStringLiteral("SELECT CARDNO, NAME FROM access WHERE ipaddr = '%1' ORDER BY CARDNO")
                 .arg(host))) {
        listed.push_back({row[0].toLongLong(), row[1]});
    }
    std::vector<Card> held = reader.CardList();
    std::sort(held.begin(), held.end(),
              [](const Card& x, const Card& y) { return x.number < y.number; });
    EXPECT_TRUE(held == listed) << held.size() << " cards on the reader, " << listed.size()
                                << " listed";

    AddMatrixRow(QStringLiteral("CardLoader over a slow link (%1 ms round trip, %2 % loss each "
                                "way; 30 cards in 3 blocks)")
                     .arg(2 * kShape.oneWayDelayMs)
                     .arg(kShape.lossPercent),
                 {"case", "time s", "block writes", "cards on the reader", "reader after"},
                 {"card upload", QString::number(run.seconds, 'f', 1),
                  QString::number(reader.BlockWrites().size()),
                  QStringLiteral("%1 of %2").arg(held.size()).arg(listed.size()),
                  reader.Locked() ? "locked" : "unlocked"});
}

}  // namespace
}  // namespace robustness
