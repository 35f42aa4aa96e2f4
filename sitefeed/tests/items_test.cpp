// Every kind of item from the programs that write them, into a file destination, on each engine:
// the events readerwatch --store heard (each carrying exactly what the watch printed), the
// records and the run history of two LogHarvest runs (a reader failing, then ok; each run's
// end), in the order the site took them, with their fields and ids; and the file sink's own
// ways (SIGHUP opens the file again; a restart resumes from the cursor).
#include <gtest/gtest.h>

#include <signal.h>
#include <QFile>
#include <QJsonDocument>
#include <QTcpServer>

#include "readersim/testing/sim_process.h"
#include "sitefeed/tests/feed_fixture.h"

namespace {

using namespace sitefeed::testing;
using site::testing::SiteEngine;

QJsonObject WithoutTypeAndId(QJsonObject item) {
    item.remove(QStringLiteral("type"));
    item.remove(QStringLiteral("id"));
    return item;
}

std::vector<QJsonObject> OfType(const std::vector<QJsonObject>& items, const char* type) {
    std::vector<QJsonObject> of;
    for (const QJsonObject& item : items) {
        if (item.value("type").toString() == QLatin1String(type)) of.push_back(item);
    }
    return of;
}

// A port on 127.0.0.2 that nothing listens on, for a reader that cannot be reached yet.
quint16 FreePort() {
    QTcpServer probe;
    probe.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0);
    return probe.serverPort();
}

class Items : public FeedOnEngines {
  protected:
    Items() : FeedOnEngines(QStringLiteral("logharvest")) {}

    // LogHarvest over the site's readers, beside the site's file or told the server's site.
    void Harvest() {
        Process run;
        run.Start(site.Fixture().ProgramPath(), site.Fixture().SiteArguments(), FastEnvironment(),
                  site.Dir());
        ASSERT_TRUE(run.WaitForExit(60000));
    }
};

TEST_P(Items, EveryKindComesInOrderWithItsFieldsAndId) {
    readersim::testing::SimProcess sim;
    ASSERT_TRUE(sim.Start({"--readers", "1", "--records", "5", "--message", "card13:333:7@0.3",
                           "--message", "status:p@0.5"}))
        << sim.ErrorText().toStdString();
    const QString reader = QStringLiteral("127.0.0.1:%1").arg(sim.Ports()[0]);
    const quint16 laterPort = FreePort();
    site.Execute("INSERT INTO readers (ipaddr, ipport, setclk, download, clrafter, ahead, "
                 "\"offset\") VALUES ('127.0.0.1', ?, 0, 1, 0, 0, 0)",
                 {QString::number(sim.Ports()[0])});
    site.Execute("INSERT INTO readers (ipaddr, ipport, setclk, download, clrafter, ahead, "
                 "\"offset\") VALUES ('127.0.0.2', ?, 0, 1, 0, 0, 0)",
                 {QString::number(laterPort)});
    site.Execute("INSERT INTO access (ipaddr, cardno, name) VALUES ('127.0.0.1', 333, 'Watched')");

    const QString journal = site.Path("feed.ndjson");
    FeedProcess feed;
    feed.Start(site.WriteConfig(QStringLiteral("[destination journal]\ntype = file\npath = %1\n"
                                               "from = all\n")
                                    .arg(journal)));

    // The watch's events: each item is what the watch printed.
    Process watch;
    watch.Start(ProgramPath("readerwatch"),
                {"--db", site.Db(), "--store", "--reader", reader}, FastEnvironment());
    ASSERT_TRUE(RunUntil([&] { return watch.StdOutLines().size() >= 4; }, 20000)) << watch.StdErr().toStdString();
    ASSERT_TRUE(watch.Terminate());
    const QStringList printed = watch.StdOutLines();
    ASSERT_TRUE(RunUntil([&] { return static_cast<int>(OfType(JsonLines(journal), "event").size()) ==
                                      printed.size(); },
                         20000))
        << feed.StdErr().toStdString();

    // A harvest: the first reader's records and a visit done (no change: served from its first
    // visit on), the second's visit failing; then the second can be reached, and is ok.
    Harvest();
    ASSERT_TRUE(RunUntil([&] { return OfType(JsonLines(journal), "run").size() == 1; }, 20000))
        << feed.StdErr().toStdString();
    readersim::testing::SimProcess later;
    ASSERT_TRUE(later.Start({"--bind", "127.0.0.2", "--base-port", QString::number(laterPort),
                             "--records", "2", "--seed", "9"}))
        << later.ErrorText().toStdString();
    Harvest();
    ASSERT_TRUE(RunUntil([&] { return OfType(JsonLines(journal), "run").size() == 2; }, 20000))
        << feed.StdErr().toStdString();
    ASSERT_TRUE(feed.Terminate());
    EXPECT_EQ(feed.ExitCode(), 0) << feed.StdErr().toStdString();

    const std::vector<QJsonObject> items = JsonLines(journal);
    // The events first, as the watch printed them and in its order.
    const std::vector<QJsonObject> events = OfType(items, "event");
    ASSERT_EQ(static_cast<int>(events.size()), printed.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(WithoutTypeAndId(events[i]), ParseJson(printed[static_cast<int>(i)].toUtf8()));
        EXPECT_EQ(items[i], events[i]);  // nothing else came before them
    }
    // Their ids are their rows' numbers on the site.
    const std::vector<QStringList> eventRows = site.Rows(
        site.Engine() == SiteEngine::PostgreSQL ? "SELECT row_order FROM events ORDER BY row_order"
                                                : "SELECT rowid FROM events ORDER BY rowid");
    ASSERT_EQ(eventRows.size(), events.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].value("id").toString(), "event:" + eventRows[i][0]);
    }

    // The records, as stored, in the order stored, with the card's name where access has one.
    const std::vector<QJsonObject> records = OfType(items, "record");
    const std::vector<QStringList> stored = site.Rows(
        site.Engine() == SiteEngine::PostgreSQL
            ? "SELECT CAST(rectime AS text), cardno, reader, mode FROM records ORDER BY row_order"
            : "SELECT rectime, cardno, reader, mode FROM records ORDER BY rowid");
    ASSERT_EQ(records.size(), stored.size());
    ASSERT_EQ(records.size(), 7U);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const QJsonObject& r = records[i];
        EXPECT_EQ(r.value("time").toString(), stored[i][0]);
        EXPECT_EQ(QString::number(r.value("card").toInteger()), stored[i][1]);
        EXPECT_EQ(r.value("reader").toString(), stored[i][2]);
        EXPECT_EQ(QString::number(r.value("mode").toInteger()), stored[i][3]);
        EXPECT_EQ(r.value("id").toString(), "record:" + stored[i][0] + ":" + stored[i][1]);
        EXPECT_TRUE(r.contains("name"));
    }

    // The second reader failed, then was ok; the first gave no change.
    const std::vector<QJsonObject> changes = OfType(items, "reader");
    const QString second = QStringLiteral("127.0.0.2:%1").arg(laterPort);
    ASSERT_EQ(changes.size(), 2U);
    EXPECT_EQ(changes[0].value("state").toString(), "failing");
    EXPECT_EQ(changes[1].value("state").toString(), "ok");
    const std::vector<QStringList> visits =
        site.Rows("SELECT started, outcome, message FROM reader_visits WHERE ipaddr = '127.0.0.2' "
                  "ORDER BY started");
    ASSERT_EQ(visits.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(changes[i].value("reader").toString(), second);
        EXPECT_EQ(changes[i].value("since").toString(), visits[i][0]);
        EXPECT_EQ(changes[i].value("message").toString(), visits[i][2]);
        EXPECT_EQ(changes[i].value("program").toString(), "LogHarvest");
        EXPECT_EQ(changes[i].value("id").toString(),
                  QStringLiteral("reader:%1:%2:%3")
                      .arg(second, visits[i][0], changes[i].value("state").toString()));
    }

    // Each run's end, with its totals.
    const std::vector<QJsonObject> runs = OfType(items, "run");
    const std::vector<QStringList> history =
        site.Rows("SELECT run_id, ended, status, readers, done, stopped FROM runs ORDER BY run_id");
    ASSERT_EQ(runs.size(), 2U);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(runs[i].value("id").toString(), "run:" + history[i][0]);
        EXPECT_EQ(runs[i].value("ended").toString(), history[i][1]);
        EXPECT_EQ(QString::number(runs[i].value("status").toInteger()), history[i][2]);
        EXPECT_EQ(runs[i].value("readers").toInteger(), 2);
        EXPECT_EQ(runs[i].value("program").toString(), "LogHarvest");
    }
    EXPECT_EQ(runs[0].value("stopped").toInteger(), 1);
    EXPECT_EQ(runs[1].value("done").toInteger(), 2);

    // In the order the site took them: the first harvest's items before the second's, and in
    // each look a kind after the other.
    const auto at = [&](const QString& id) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].value("id").toString() == id) return static_cast<int>(i);
        }
        return -1;
    };
    EXPECT_LT(at(runs[0].value("id").toString()), at(changes[1].value("id").toString()));
    EXPECT_LT(at(changes[0].value("id").toString()), at(runs[0].value("id").toString()));
    EXPECT_LT(at(records[4].value("id").toString()), at(records[5].value("id").toString()));
    EXPECT_LT(at(runs[0].value("id").toString()), at(records[5].value("id").toString()));
    EXPECT_EQ(Ids(items).removeDuplicates(), 0);
}

// A file destination appends and syncs each batch before the cursor moves; SIGHUP has it open
// the file again (logrotate moved it away); a restart resumes from the cursor.
TEST_P(Items, AFileIsOpenedAgainOnSigHupAndARestartResumes) {
    const QString journal = site.Path("feed.ndjson");
    const QString config = site.WriteConfig(
        QStringLiteral("[destination journal]\ntype = file\npath = %1\nitems = record\nfrom = "
                       "all\nbatch = 3\n")
            .arg(journal));
    site.AddRecords(4);
    FeedProcess feed;
    feed.Start(config);
    ASSERT_TRUE(RunUntil([&] { return FileLines(journal).size() == 4; }, 20000)) << feed.StdErr().toStdString();

    ASSERT_TRUE(QFile::rename(journal, journal + ".1"));
    feed.Signal(SIGHUP);
    RunFor(300);
    site.AddRecords(2, 5);
    ASSERT_TRUE(RunUntil([&] { return FileLines(journal).size() == 2; }, 20000)) << feed.StdErr().toStdString();
    EXPECT_EQ(FileLines(journal + ".1").size(), 4);
    ASSERT_TRUE(feed.Terminate());
    EXPECT_EQ(feed.ExitCode(), 0);

    site.AddRecords(3, 7);
    feed.Start(config);
    ASSERT_TRUE(RunUntil([&] { return FileLines(journal).size() == 5; }, 20000))
        << feed.StdErr().toStdString() << FileLines(journal).join("\n").toStdString();
    RunFor(500);
    ASSERT_TRUE(feed.Terminate());
    QStringList all = FileLines(journal + ".1") + FileLines(journal);
    QStringList ids;
    for (const QString& line : all) ids << ParseJson(line.toUtf8()).value("id").toString();
    ASSERT_EQ(ids.size(), 9);
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(ids[i].endsWith(QStringLiteral(":%1").arg(i + 1))) << ids[i].toStdString();
}

INSTANTIATE_TEST_SUITE_P(Engines, Items, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
