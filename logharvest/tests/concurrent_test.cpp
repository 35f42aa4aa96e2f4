// Readers served side by side (--jobs N): each reader gets the requests of a run of its own,
// one reader is never served by two jobs at once, a record held by two readers is stored
// once, and the errors that end a reader or the run end only what they should.
#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <map>
#include <set>

#include "harvest_fixture.h"

namespace logharvest::testing {
namespace {

using site::testing::LoopbackSpelling;

// What a reader holding `records` records receives when it is served from start to end: every
// page up to the end of the log, and the clear when the row asks and the log is not empty.
QStringList FullVisit(int records, ReaderFlags flags) {
    QStringList requests{"lock"};
    if (flags.setclk) requests << "set-clock";
    requests << "set-options 128"
             << "get-capacity"
             << "get-capacity";
    if (records == 0) return requests << "unlock";
    // The page loop reads on until a slot fails the check: a full last page costs one more.
    if (flags.download) {
        for (int page = 0; page <= records / 33; ++page)
            requests << QStringLiteral("read-log-page %1").arg(page);
    }
    if (flags.clrafter) requests << QStringLiteral("clear-log %1").arg(records);
    return requests << "unlock";
}

// The lines that begin with "PREFIX: HOST: ", without "PREFIX: HOST: ".
QStringList ReaderLines(const RunResult& run, const QString& prefix, const QString& host) {
    QStringList lines;
    for (const QString& line : run.Lines(prefix)) {
        if (line.startsWith(host + QStringLiteral(": "))) lines << line.mid(host.size() + 2);
    }
    return lines;
}

// The rows stored from `host`, in the order they were stored.
std::vector<RecordRow> RowsOf(const std::vector<RecordRow>& rows, const QString& host) {
    std::vector<RecordRow> found;
    for (const RecordRow& row : rows) {
        if (row.reader == host) found.push_back(row);
    }
    return found;
}

QStringList Sorted(QStringList lines) {
    lines.sort();
    return lines;
}

// --- fifty readers at once

enum class Fault { None, Silent, StopsAtPage1, Refuses };

struct SiteReader {
    int records = 0;
    ReaderFlags flags;
    Fault fault = Fault::None;
};

constexpr int kSiteReaders = 50;

// Logs from empty to 299 records, on both sides of page ends; every other reader cleared,
// every third one's clock set; one silent, one that goes quiet at page 1, one refusing.
SiteReader SiteReaderAt(int k) {
    SiteReader reader;
    const int sizes[] = {0, 1, 32, 33, 34, 66, 100, 150, 217, 299};
    reader.records = k < 10 ? sizes[k] : (k * 37) % 300;
    reader.flags.setclk = k % 3 == 1;
    reader.flags.clrafter = k % 2 == 0;
    if (k == 11) reader.fault = Fault::Silent;
    if (k == 24) reader.fault = Fault::StopsAtPage1;
    if (k == 37) reader.fault = Fault::Refuses;
    return reader;
}

TEST_F(HarvestTest, FiftyReadersAtOnceEachGetTheirOwnRunsRequests) {
    QStringList arguments{"--readers", QString::number(kSiteReaders)};
    std::vector<std::vector<LogLine>> logs;
    for (int k = 0; k < kSiteReaders; ++k) {
        const SiteReader reader = SiteReaderAt(k);
        logs.push_back(Sequence(reader.records, 100000 + 1000 * k));
        if (reader.records > 0) {
            arguments << "--log-csv"
                      << QStringLiteral("%1:%2").arg(k).arg(
                             WriteLog(QStringLiteral("reader%1.csv").arg(k), logs.back()));
        }
        if (reader.fault == Fault::Silent)
            arguments << "--fault" << QStringLiteral("%1:silent").arg(k);
        if (reader.fault == Fault::StopsAtPage1)
            arguments << "--fault" << QStringLiteral("%1:stop-at-page=1").arg(k);
        if (reader.fault == Fault::Refuses)
            arguments << "--fault" << QStringLiteral("%1:refuse=600000").arg(k);
    }
    StartSim(arguments);
    for (int k = 0; k < kSiteReaders; ++k) AddReader(k, LoopbackSpelling(k), SiteReaderAt(k).flags);

    const RunResult run = RunHarvest({"--jobs", "50"});
    StopSim();

    EXPECT_EQ(run.exitCode, 4);  // three readers were not served
    const std::vector<RecordRow> rows = site.Records();
    QStringList summaries;
    std::size_t rowsExpected = 0;
    for (int k = 0; k < kSiteReaders; ++k) {
        const SiteReader reader = SiteReaderAt(k);
        const QString host = LoopbackSpelling(k);
        const std::vector<LogLine>& log = logs[static_cast<std::size_t>(k)];
        SCOPED_TRACE(QStringLiteral("reader %1 (%2), %3 records")
                         .arg(k)
                         .arg(host)
                         .arg(reader.records)
                         .toStdString());
        QStringList status{host, "Locking"};
        switch (reader.fault) {
            case Fault::Silent:
                EXPECT_EQ(Requests(k), (QStringList{"lock", "lock", "lock"}));
                EXPECT_TRUE(RowsOf(rows, host).empty());
                EXPECT_EQ(LogCount(k), reader.records);
                summaries << "stopped: " + host + ": no reply to lock, log kept";
                status << "No response";
                break;
            case Fault::StopsAtPage1: {
                // Page 1 goes out three times, each on a new connection.
                const QStringList full = FullVisit(reader.records, reader.flags);
                QStringList requests = full.mid(0, full.indexOf("read-log-page 1") + 1);
                requests << "read-log-page 1"
                         << "read-log-page 1";
                EXPECT_EQ(Requests(k), requests);
                EXPECT_EQ(RowsOf(rows, host), StoredRows(Head(log, 33), host));
                rowsExpected += 33;
                EXPECT_EQ(LogCount(k), reader.records);
                EXPECT_TRUE(ReaderState(k)["locked"].toBool());
                summaries << "stopped: " + host +
                                 ": no reply to page 1, log kept, reader left locked";
                status << "Set Options"
                       << "Get Capacity"
                       << "Downloading"
                       << "No response";
                break;
            }
            case Fault::Refuses:
                EXPECT_TRUE(Requests(k).isEmpty());
                EXPECT_TRUE(RowsOf(rows, host).empty());
                summaries << "stopped: " + host + ": no connection (connection refused), log kept";
                status = QStringList{host};
                break;
            case Fault::None: {
                const bool cleared = reader.flags.clrafter && reader.records > 0;
                EXPECT_EQ(Requests(k), FullVisit(reader.records, reader.flags));
                EXPECT_EQ(RowsOf(rows, host), StoredRows(log, host));
                rowsExpected += log.size();
                EXPECT_EQ(LogCount(k), cleared ? 0 : reader.records);
                EXPECT_FALSE(ReaderState(k)["locked"].toBool());
                summaries << QStringLiteral("done: %1: %2 stored, 0 duplicates, 0 invalid, log %3")
                                 .arg(host)
                                 .arg(reader.records)
                                 .arg(cleared ? "cleared" : "kept");
                status << "Set Options"
                       << "Get Capacity";
                if (reader.records > 0) status << "Downloading";
                if (cleared) status << "Clearing";
                status << "UnLocking";
                break;
            }
        }
        EXPECT_EQ(ReaderLines(run, "status", host), status);
        const QStringList progress = ReaderLines(run, "progress", host);
        const QString caption =
            QStringLiteral("Downloading Logs (%1 records): ").arg(reader.records);
        if (reader.records == 0 || reader.fault == Fault::Silent ||
            reader.fault == Fault::Refuses) {
            EXPECT_TRUE(progress.isEmpty()) << progress.join(QLatin1Char('\n')).toStdString();
        } else {
            ASSERT_FALSE(progress.isEmpty());
            EXPECT_EQ(progress.first(), caption + "0%");
            if (reader.fault == Fault::None) {
                EXPECT_EQ(progress.last(), caption + "100%");
            }
            for (const QString& line : progress)
                EXPECT_TRUE(line.startsWith(caption)) << line.toStdString();
        }
    }
    EXPECT_EQ(rows.size(), rowsExpected);
    EXPECT_EQ(Sorted(Summaries(run)), Sorted(summaries));

    // Every status and progress line names one of the readers.
    std::set<QString> hosts;
    for (int k = 0; k < kSiteReaders; ++k) hosts.insert(LoopbackSpelling(k));
    for (const char* prefix : {"status", "progress"}) {
        for (const QString& line : run.Lines(QString::fromLatin1(prefix))) {
            EXPECT_TRUE(hosts.count(line.section(QStringLiteral(": "), 0, 0)))
                << prefix << ": " << line.toStdString();
        }
    }
}

// --- one reader listed twice

struct Visit {
    std::set<int> connections;
    QDateTime first;
    QDateTime last;
};

// A reader's requests, split into visits at each lock.
std::vector<Visit> Visits(const QJsonObject& reader) {
    std::vector<Visit> visits;
    for (const QJsonValue& value : reader[QStringLiteral("requests")].toArray()) {
        const QJsonObject request = value.toObject();
        const QString command = request["command"].toString();
        if (command == QLatin1String("heartbeat")) continue;
        const QDateTime time = QDateTime::fromString(request["time"].toString(), Qt::ISODateWithMs);
        if (command == QLatin1String("lock") || visits.empty()) visits.push_back({{}, time, time});
        Visit& visit = visits.back();
        visit.connections.insert(request["connection"].toInt());
        visit.last = time;
    }
    return visits;
}

TEST_F(HarvestTest, ReaderListedTwiceIsServedOnceAfterTheOther) {
    // Reader 0 answers late, so that a second job on it would overlap the first.
    const std::vector<LogLine> log = Sequence(100);
    StartSim({"--readers", "3", "--log-csv", "0:" + WriteLog("reader0.csv", log), "--records", "5",
              "--fault", "0:delay=20"});
    const QString port = QString::number(sim.Ports()[0]);
    site.AddReader({Host(), port});
    AddReader(1, LoopbackSpelling(1));
    // The same port written with a zero in front: the same reader.
    site.AddReader({Host(), "0" + port, 0, 1, 1});
    AddReader(2, LoopbackSpelling(2));

    const RunResult run = RunHarvest({"--jobs", "4"});
    StopSim();

    EXPECT_EQ(run.exitCode, 0);
    const QStringList firstVisit = FullVisit(100, {});
    const QStringList secondVisit = FullVisit(100, {.clrafter = true});
    EXPECT_EQ(Requests(0), firstVisit + secondVisit);
    const std::vector<Visit> visits = Visits(ReaderState(0));
    ASSERT_EQ(visits.size(), 2u);
    ASSERT_EQ(visits[0].connections.size(), 1u);
    ASSERT_EQ(visits[1].connections.size(), 1u);
    EXPECT_LT(*visits[0].connections.begin(), *visits[1].connections.begin());
    EXPECT_LE(visits[0].last, visits[1].first);
    // A second job on the reader would have waited unanswered and tried again.
    EXPECT_EQ(ReaderState(0)["connectionsAccepted"].toInt(), 2);
    EXPECT_FALSE(run.Lines("status").contains(Host() + ": No response"));
    // The row after the second visit's row waits with it: rows start in their order.
    const std::vector<Visit> after = Visits(ReaderState(2));
    ASSERT_EQ(after.size(), 1u);
    EXPECT_LE(visits[0].last, after[0].first);

    EXPECT_EQ(Requests(1), FullVisit(5, {}));
    EXPECT_EQ(Requests(2), FullVisit(5, {}));
    EXPECT_EQ(RowsOf(site.Records(), Host()), StoredRows(log, Host()));
    EXPECT_EQ(LogCount(0), 0);
    const QStringList summaries = Summaries(run);
    ASSERT_EQ(summaries.size(), 4);
    // The first row's line comes before the second's: the second visit began after the first.
    EXPECT_EQ(
        summaries.filter(QRegularExpression("^done: " + QRegularExpression::escape(Host()) + ": ")),
        (QStringList{"done: " + Host() + ": 100 stored, 0 duplicates, 0 invalid, log kept",
                     "done: " + Host() + ": 0 stored, 100 duplicates, 0 invalid, log cleared"}));
}

// --- one record on two readers

// The counts of a summary line "done: HOST: S stored, D duplicates, ...".
std::pair<int, int> StoredAndDuplicates(const RunResult& run, const QString& host) {
    static const QRegularExpression counts(
        QStringLiteral("^(\\d+) stored, (\\d+) duplicates, "
                       "0 invalid, log kept$"));
    const QStringList lines = ReaderLines(run, "done", host);
    if (lines.size() != 1) return {-1, -1};
    const QRegularExpressionMatch match = counts.match(lines[0]);
    if (!match.hasMatch()) return {-1, -1};
    return {match.captured(1).toInt(), match.captured(2).toInt()};
}

TEST_P(HarvestOnEngines, RecordOnTwoReadersServedAtOnceIsStoredOnce) {
    // Both logs begin with the same 60 records (the same time and card), so both readers
    // store them in the same moments.
    const std::vector<LogLine> shared = Sequence(60, 500000);
    std::vector<LogLine> log0 = shared;
    std::vector<LogLine> log1 = shared;
    for (const LogLine& line : Sequence(40, 600000)) log0.push_back(line);
    for (const LogLine& line : Sequence(25, 700000)) log1.push_back(line);
    StartSim({"--readers", "2", "--log-csv", "0:" + WriteLog("reader0.csv", log0), "--log-csv",
              "1:" + WriteLog("reader1.csv", log1)});
    const QString host0 = LoopbackSpelling(0);
    const QString host1 = LoopbackSpelling(1);
    AddReader(0, host0);
    AddReader(1, host1);

    const RunResult run = RunHarvest({"--jobs", "2"});
    StopSim();

    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(Requests(0), FullVisit(100, {}));
    EXPECT_EQ(Requests(1), FullVisit(85, {}));
    // Each record once, with the reader that stored it.
    std::map<std::pair<QString, qint64>, int> times;
    std::vector<RecordRow> rows = site.Records();
    for (const RecordRow& row : rows) ++times[{row.rectime, row.cardNo}];
    EXPECT_EQ(rows.size(), 125u);
    EXPECT_EQ(times.size(), 125u);
    for (const auto& line : log0) EXPECT_EQ((times[{line.time, line.card}]), 1) << line.card;
    for (const auto& line : log1) EXPECT_EQ((times[{line.time, line.card}]), 1) << line.card;

    const auto [stored0, duplicates0] = StoredAndDuplicates(run, host0);
    const auto [stored1, duplicates1] = StoredAndDuplicates(run, host1);
    EXPECT_EQ(stored0 + duplicates0, 100);
    EXPECT_EQ(stored1 + duplicates1, 85);
    EXPECT_EQ(duplicates0 + duplicates1, 60);
    EXPECT_EQ(static_cast<int>(RowsOf(rows, host0).size()), stored0);
    EXPECT_EQ(static_cast<int>(RowsOf(rows, host1).size()), stored1);
}

// --- errors during a run with several readers at work

TEST_P(HarvestOnEngines, RefusedInsertEndsOnlyTheReaderHoldingTheRecord) {
    // Reader 2's 41st record (page 1, slot 7) has a card the database refuses.
    constexpr qint64 kRefusedCard = 302040;
    const bool server = GetParam() == site::testing::SiteEngine::PostgreSQL;
    if (server) {
        site.Execute(QStringLiteral("CREATE FUNCTION refuse_card() RETURNS trigger LANGUAGE "
                                    "plpgsql AS $$ BEGIN IF NEW.cardno = %1 THEN RAISE "
                                    "EXCEPTION 'card refused'; END IF; RETURN NEW; END $$")
                         .arg(kRefusedCard));
        site.Execute(QStringLiteral("CREATE TRIGGER records_refuse BEFORE INSERT ON records "
                                    "FOR EACH ROW EXECUTE FUNCTION refuse_card()"));
    } else {
        site.Execute(QStringLiteral("CREATE TRIGGER records_refuse BEFORE INSERT ON records "
                                    "WHEN NEW.CARDNO = %1 "
                                    "BEGIN SELECT RAISE(ABORT, 'card refused'); END")
                         .arg(kRefusedCard));
    }
    QStringList arguments{"--readers", "4"};
    std::vector<std::vector<LogLine>> logs;
    for (int k = 0; k < 4; ++k) {
        logs.push_back(Sequence(100, 300000 + 1000 * k));
        arguments << "--log-csv"
                  << QStringLiteral("%1:%2").arg(k).arg(
                         WriteLog(QStringLiteral("reader%1.csv").arg(k), logs.back()));
    }
    ASSERT_EQ(logs[2][40].card, kRefusedCard);
    site.AddHistoryTables();
    StartSim(arguments);
    for (int k = 0; k < 4; ++k) AddReader(k, LoopbackSpelling(k), {.clrafter = true});

    // The fourth row waits for a free job.
    const RunResult run = RunHarvest({"--jobs", "3"});
    StopSim();

    EXPECT_EQ(run.exitCode, 4);  // the reader holding the refused card was not served
    const std::vector<RecordRow> rows = site.Records();
    QStringList summaries;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        const QString host = LoopbackSpelling(k);
        if (k == 2) {
            EXPECT_EQ(Requests(k), FullVisit(100, {}).mid(0, 6));
            // A file keeps the records before the refused one; a server takes the refused
            // record's page back whole and keeps the page before it. The log stays on the
            // reader.
            EXPECT_EQ(RowsOf(rows, host), StoredRows(Head(logs[2], server ? 33 : 40), host));
            EXPECT_EQ(LogCount(k), 100);
            EXPECT_TRUE(ReaderState(k)["locked"].toBool());
            // Our words on the summary line and in the visit; the database's on the line
            // after it.
            const QString summary = QStringLiteral(
                "storing failed: the site database refused card 302040 of 2024-05-17 08:40:00, "
                "log kept, reader left locked");
            EXPECT_EQ(ReaderLines(run, "stopped", host), QStringList{summary});
            const QString detail = DetailAfter(run, "stopped: " + host + ": ");
            EXPECT_TRUE(detail.contains("card refused")) << detail.toStdString();
            EXPECT_EQ(
                site.Rows(QStringLiteral("SELECT message FROM reader_visits WHERE ipaddr = '%1'")
                              .arg(host)),
                (std::vector<QStringList>{{summary}}));
            continue;
        }
        EXPECT_EQ(Requests(k), FullVisit(100, {.clrafter = true}));
        EXPECT_EQ(RowsOf(rows, host), StoredRows(logs[static_cast<std::size_t>(k)], host));
        EXPECT_EQ(LogCount(k), 0);
        EXPECT_FALSE(ReaderState(k)["locked"].toBool());
        summaries << "done: " + host + ": 100 stored, 0 duplicates, 0 invalid, log cleared";
    }
    EXPECT_EQ(Sorted(Summaries(run).filter(QStringLiteral("done: "))), Sorted(summaries));
    EXPECT_TRUE(run.Lines("error").isEmpty())
        << run.Lines("error").join(QLatin1Char('\n')).toStdString();
}

TEST_F(HarvestTest, FailingLookUpEndsTheRunWhileOtherReadersAreAtWork) {
    // `records` is a view whose RECTIME cannot be worked out for one card: the look-up of that
    // card fails, the look-ups of every other card (found by an index on CARDNO) work.
    constexpr qint64 kPoisonCard = 999999;
    site.Execute(QStringLiteral("ALTER TABLE records RENAME TO kept"));
    site.Execute(QStringLiteral("CREATE INDEX kept_cardno ON kept (CARDNO)"));
    site.Execute(QStringLiteral("CREATE VIEW records AS SELECT CASE WHEN CARDNO = %1 "
                                "THEN json('not json') ELSE RECTIME END AS RECTIME, CARDNO, "
                                "READER, MODE FROM kept")
                     .arg(kPoisonCard));
    site.Execute(
        QStringLiteral("CREATE TRIGGER records_insert INSTEAD OF INSERT ON records "
                       "BEGIN INSERT INTO kept VALUES (NEW.RECTIME, NEW.CARDNO, "
                       "NEW.READER, NEW.MODE); END"));
    site.Execute(QStringLiteral("INSERT INTO kept VALUES ('2024-01-01 00:00:00', ?, 'x', 1)"),
                 {kPoisonCard});

    // Reader 0 holds the card as the sixth record of page 0; readers 1 and 2 answer late, so
    // they are at work when that page is looked up; rows 3 and 4 wait for a free job.
    std::vector<std::vector<LogLine>> logs;
    logs.push_back(Sequence(20, 100000));
    logs[0].insert(logs[0].begin() + 5, {"2024-05-17 07:00:00", kPoisonCard, 1});
    QStringList arguments{"--readers", "5", "--fault", "1:delay=100", "--fault", "2:delay=100"};
    for (int k = 0; k < 5; ++k) {
        if (k > 0) logs.push_back(Sequence(200, 100000 + 1000 * k));
        arguments << "--log-csv"
                  << QStringLiteral("%1:%2").arg(k).arg(
                         WriteLog(QStringLiteral("reader%1.csv").arg(k), logs.back()));
    }
    StartSim(arguments);
    for (int k = 0; k < 5; ++k) AddReader(k, LoopbackSpelling(k), {.clrafter = true});

    const RunResult run = RunHarvest({"--jobs", "3"});
    StopSim();
    site.Execute(QStringLiteral("DELETE FROM kept WHERE CARDNO = ?"), {kPoisonCard});

    EXPECT_EQ(run.exitCode, 2);
    const QStringList summaries = Summaries(run);
    ASSERT_EQ(summaries.size(), 3) << summaries.join(QLatin1Char('\n')).toStdString();
    const QStringList errors = run.Lines("error");
    ASSERT_EQ(errors.size(), 1) << errors.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(errors[0].startsWith("Could not look up records: ")) << errors[0].toStdString();
    // The summary in our words, the database's after it.
    EXPECT_EQ(ReaderLines(run, "stopped", LoopbackSpelling(0)),
              QStringList{"Could not look up records, log kept, reader left locked"});
    EXPECT_EQ(
        "Could not look up records: " + DetailAfter(run, "stopped: " + LoopbackSpelling(0) + ": "),
        errors[0]);

    // The reader that met it ends there: no clear, no unlock.
    EXPECT_EQ(Requests(0), FullVisit(21, {}).mid(0, 5));
    EXPECT_TRUE(ReaderState(0)["locked"].toBool());
    const std::vector<RecordRow> rows = site.Records();
    // The records looked up before are kept.
    EXPECT_EQ(RowsOf(rows, LoopbackSpelling(0)), StoredRows(Head(logs[0], 5), LoopbackSpelling(0)));
    // The readers at work finish the page in hand and are unlocked, without a clear.
    for (int k = 1; k <= 2; ++k) {
        SCOPED_TRACE(k);
        const QString host = LoopbackSpelling(k);
        const QStringList requests = Requests(k);
        ASSERT_FALSE(requests.isEmpty());
        EXPECT_EQ(requests.first(), "lock");
        EXPECT_EQ(requests.last(), "unlock");
        EXPECT_EQ(requests.filter("clear-log").size(), 0);
        EXPECT_EQ(requests.count("unlock"), 1);
        const auto pages = static_cast<std::size_t>(requests.filter("read-log-page").size());
        ASSERT_LT(pages * 33, 200u);
        EXPECT_EQ(RowsOf(rows, host), StoredRows(Head(logs[k], pages * 33), host));
        EXPECT_EQ(LogCount(k), 200);
        EXPECT_FALSE(ReaderState(k)["locked"].toBool());
        EXPECT_EQ(ReaderLines(run, "stopped", host), QStringList{"interrupted, log kept"});
    }
    // No row is started after the error.
    for (int k = 3; k <= 4; ++k) {
        EXPECT_TRUE(Requests(k).isEmpty()) << k;
        EXPECT_EQ(ReaderState(k)["connectionsAccepted"].toInt(), 0) << k;
        EXPECT_TRUE(ReaderLines(run, "status", LoopbackSpelling(k)).isEmpty()) << k;
    }
}

}  // namespace
}  // namespace logharvest::testing
