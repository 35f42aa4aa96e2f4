// readerwatch --store against a site database that another writer holds: the lines go on at
// once, the events wait in memory up to their bound, and whatever could not be stored is told
// and counted.

#include <QJsonObject>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QUuid>

#include "readerwatch/tests/watch_fixture.h"

using namespace readerwatch::testing;

namespace {

// The site file held by a writer of this process, as a long transaction of another program
// would hold it: every other writer waits, readers go on.
class HeldSite {
  public:
    explicit HeldSite(const QString& path) : name_(QUuid::createUuid().toString()) {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name_);
        db.setDatabaseName(path);
        // The watch's own commit may be under way at this moment.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
        held_ = db.open() && QSqlQuery(db).exec(QStringLiteral("BEGIN EXCLUSIVE"));
    }
    ~HeldSite() { Release(); }

    bool Held() const { return held_; }
    void Release() {
        if (name_.isEmpty()) return;
        {
            QSqlDatabase db = QSqlDatabase::database(name_, false);
            if (held_) QSqlQuery(db).exec(QStringLiteral("COMMIT"));
            db.close();
        }
        QSqlDatabase::removeDatabase(name_);
        name_.clear();
        held_ = false;
    }

  private:
    QString name_;
    bool held_ = false;
};

// The row of events that a printed line stands for, each value as text.
QStringList RowOf(const QJsonObject& e) {
    const auto text = [&e](const char* key) {
        const QJsonValue v = e.value(QLatin1String(key));
        if (v.isUndefined() || v.isNull()) return QStringLiteral("null");
        if (v.isBool()) return QString::number(v.toBool() ? 1 : 0);
        if (v.isDouble()) return QString::number(v.toInteger());
        return v.toString();
    };
    return {text("received"), text("reader"), text("event"),   text("port"),  text("card"),
            text("stamp"),    text("mode"),   text("offline"), text("state"), text("reason")};
}

std::vector<QStringList> PrintedRows(WatchProcess& watch) {
    std::vector<QStringList> rows;
    for (const QJsonObject& e : watch.Events()) rows.push_back(RowOf(e));
    return rows;
}

QStringList StdErrLines(const WatchProcess& watch, const QString& prefix) {
    QStringList lines;
    for (const QString& line : watch.StdErr().split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix + QStringLiteral(": "))) lines << line;
    }
    return lines;
}

// The number that `pattern`'s first group catches in the one stderr line it matches; -1 when
// no line or several lines match.
long long CountIn(const WatchProcess& watch, const QString& pattern) {
    const QRegularExpression expression(pattern);
    long long count = -1;
    int matches = 0;
    for (const QString& line : watch.StdErr().split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch match = expression.match(line);
        if (!match.hasMatch()) continue;
        ++matches;
        count = match.captured(1).toLongLong();
    }
    return matches == 1 ? count : -1;
}

class StoreTest : public WatchTest {
  protected:
    // Waits up to 15 s for `count` card lines from line `from` on, which the simulator sends in
    // a second or two; a watch whose loop waits on the held site prints a few in that time.
    // Gives the index after the last, or -1.
    int WaitForCards(int count, int from) {
        int at = from;
        int seen = 0;
        RunUntil(
            [&] {
                const QStringList& lines = watch.Lines();
                for (; at < lines.size() && seen < count; ++at) {
                    seen += ParseLine(lines[at]).value("event") == "card";
                }
                return seen == count;
            },
            15000);
        return seen == count ? at : -1;
    }

    bool WaitForStdErr(const QString& text) {
        return RunUntil(
            [&] {
                watch.Lines();
                return watch.StdErr().contains(text);
            },
            15000);
    }

    static QProcessEnvironment WithQueueLimit(int limit) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("READERWATCH_STORE_QUEUE_LIMIT"), QString::number(limit));
        return environment;
    }
};

// While another writer holds the site the lines go on as before and one warning says that the
// events wait; once the site is free they are all stored, in order, and the stop is clean.
TEST_F(StoreTest, ALockedSiteHoldsUpNoLineAndGetsEveryEventAfterwards) {
    StartSim({"--message", "card11:4711:3@0.1"});
    CreateSite({Reader(0)});
    watch.Start({"--store"});
    ASSERT_GE(watch.WaitForLine(Is("card", Reader(0))), 0) << watch.StdErr().toStdString();

    HeldSite held(site.DbPath());
    ASSERT_TRUE(held.Held());
    // Lines come while the site stays held: the test lets go only once it has seen them.
    const int afterLock = WaitForCards(10, static_cast<int>(watch.Lines().size()));
    ASSERT_GE(afterLock, 0) << "card lines stopped while the site was held\n"
                            << watch.StdErr().toStdString();
    ASSERT_TRUE(WaitForStdErr(QStringLiteral("events are not being stored")))
        << watch.StdErr().toStdString();
    ASSERT_GE(WaitForCards(5, static_cast<int>(watch.Lines().size())), 0)
        << "card lines stopped after the warning";
    held.Release();

    ASSERT_TRUE(WaitForStdErr(QStringLiteral("note: the site database takes events again: the ")))
        << watch.StdErr().toStdString();
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0) << watch.StdErr().toStdString();
    EXPECT_EQ(StdErrLines(watch, QStringLiteral("warning")).size(), 1)
        << watch.StdErr().toStdString();
    EXPECT_TRUE(StdErrLines(watch, QStringLiteral("error")).isEmpty())
        << watch.StdErr().toStdString();
    EXPECT_GT(
        CountIn(watch,
                QStringLiteral("^warning: site database .+: events are not being stored \\(.+\\): "
                               "(\\d+) events? waits? in memory")),
        0)
        << watch.StdErr().toStdString();
    EXPECT_EQ(EventRows(), PrintedRows(watch));
}

// The bound: once as many events wait as the watch keeps, further ones are printed but not
// stored, one warning says so at once, and the count of them is told when the site is free and
// again at the end, which then has status 1. Every printed line is either a row or counted.
TEST_F(StoreTest, AFullQueuePrintsOnAndCountsWhatItCouldNotKeep) {
    constexpr int kLimit = 20;
    StartSim({"--message", "card11:4711:3@0.05"});
    CreateSite({Reader(0)});
    watch.Start({"--store"}, WithQueueLimit(kLimit));
    ASSERT_GE(watch.WaitForLine(Is("card", Reader(0))), 0) << watch.StdErr().toStdString();

    HeldSite held(site.DbPath());
    ASSERT_TRUE(held.Held());
    ASSERT_TRUE(WaitForStdErr(QStringLiteral("as many as the watch keeps")))
        << watch.StdErr().toStdString();
    ASSERT_TRUE(WaitForStdErr(QStringLiteral("events are not being stored")))
        << watch.StdErr().toStdString();
    ASSERT_GE(WaitForCards(10, static_cast<int>(watch.Lines().size())), 0)
        << "card lines stopped once the queue was full";
    held.Release();

    ASSERT_TRUE(WaitForStdErr(QStringLiteral("note: the site database takes events again")))
        << watch.StdErr().toStdString();
    // Stored again after the note: the queue takes events once more.
    ASSERT_GE(WaitForCards(3, static_cast<int>(watch.Lines().size())), 0);
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 1) << watch.StdErr().toStdString();

    const QStringList full = StdErrLines(watch, QStringLiteral("warning"))
                                 .filter(QStringLiteral("as many as the watch keeps"));
    ASSERT_EQ(full.size(), 1) << watch.StdErr().toStdString();
    EXPECT_TRUE(full[0].startsWith(QStringLiteral("warning: %1 events wait").arg(kLimit)))
        << full[0].toStdString();
    const long long toldAtRecovery = CountIn(
        watch, QStringLiteral("^note: the site database takes events again: .*; (\\d+) events? "
                              "that came while %1 events waited (?:was|were) not stored$")
                   .arg(kLimit));
    const long long toldAtEnd = CountIn(
        watch, QStringLiteral("^error: (\\d+) events? printed (?:was|were) not stored in the site "
                              "database: \\d+ that came while %1 waited$")
                   .arg(kLimit));
    ASSERT_GT(toldAtEnd, 0) << watch.StdErr().toStdString();
    EXPECT_EQ(toldAtRecovery, toldAtEnd) << watch.StdErr().toStdString();

    // The events not kept are one run of lines, from the moment the queue was full until the
    // site took the waiting ones; every other line is its row, in order.
    const std::vector<QStringList> printed = PrintedRows(watch);
    const std::vector<QStringList> stored = EventRows();
    ASSERT_EQ(stored.size() + static_cast<std::size_t>(toldAtEnd), printed.size());
    std::size_t gap = 0;
    while (gap < stored.size() && stored[gap] == printed[gap]) ++gap;
    EXPECT_GE(gap, static_cast<std::size_t>(kLimit));
    for (std::size_t i = gap; i < stored.size(); ++i) {
        ASSERT_EQ(stored[i], printed[i + static_cast<std::size_t>(toldAtEnd)]) << "row " << i;
    }
}

// A stop while the site is still held ends within its bounded wait, with status 1 and the count
// of the events that stayed unstored; the rows that were stored and that count make up every
// printed line.
TEST_F(StoreTest, AStopWhileTheSiteIsHeldTellsWhatStayedUnstored) {
    StartSim({"--message", "card11:4711:3@0.1"});
    CreateSite({Reader(0)});
    watch.Start({"--store"});
    ASSERT_GE(watch.WaitForLine(Is("card", Reader(0))), 0) << watch.StdErr().toStdString();

    HeldSite held(site.DbPath());
    ASSERT_TRUE(held.Held());
    ASSERT_GE(WaitForCards(5, static_cast<int>(watch.Lines().size())), 0);
    ASSERT_TRUE(watch.Terminate(15000)) << "still running with the site held";
    held.Release();

    EXPECT_EQ(watch.ExitCode(), 1) << watch.StdErr().toStdString();
    const long long unstored = CountIn(
        watch, QStringLiteral("^error: (\\d+) events? printed (?:was|were) not stored in the site "
                              "database: \\d+ still waiting when the watch stopped \\(.+\\)$"));
    ASSERT_GT(unstored, 0) << watch.StdErr().toStdString();
    const std::vector<QStringList> printed = PrintedRows(watch);
    const std::vector<QStringList> stored = EventRows();
    ASSERT_EQ(stored.size() + static_cast<std::size_t>(unstored), printed.size());
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), printed.begin()));
    EXPECT_EQ(printed.back()[2], "lost");
}

}  // namespace
