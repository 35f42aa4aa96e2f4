// readerwatch as a process against the reader simulator: what it prints and stores, how it
// keeps every link alive, how it ends, and its command line.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QSysInfo>
#include <QRegularExpression>
#include <set>

#include "site/siteaddress.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/sitemove.h"
#include "site/siteschema.h"
#include "site/testing/read_only_path.h"
#include "readerwatch/tests/watch_fixture.h"

using namespace readerwatch::testing;

namespace {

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

int Count(const std::vector<QJsonObject>& events,
          const std::function<bool(const QJsonObject&)>& match) {
    return static_cast<int>(std::count_if(events.begin(), events.end(), match));
}

// A site without the table events gets it from --store as its engine makes its tables (a
// server's with its columns in lower case, which the watch's inserts name), and every event
// printed is stored in it.
TEST_P(WatchOnEngines, StoreMakesAMissingEventsTableThatTakesTheEvents) {
    StartSim({"--message", "card11:4711:5@0.3", "--message", "status:p@0.5"});
    CreateSite({Reader(0)});
    site.Execute(QStringLiteral("DROP TABLE IF EXISTS events"));
    watch.Start({"--store"});
    ASSERT_GE(watch.WaitForLine(Is("card", Reader(0))), 0) << watch.StdErr().toStdString();
    ASSERT_GE(watch.WaitForLine(Is("bypass", Reader(0))), 0) << watch.StdErr().toStdString();
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0) << watch.StdErr().toStdString();
    EXPECT_FALSE(watch.StdErr().contains("warning")) << watch.StdErr().toStdString();

    std::vector<QStringList> printed;
    for (const QJsonObject& e : watch.Events()) printed.push_back(RowOf(e));
    EXPECT_EQ(EventRows(), printed);
    // Each row names the watch that heard it.
    for (const QStringList& row : EventRows(true)) {
        EXPECT_EQ(row.mid(10), QStringList({QSysInfo::machineHostName(),
                                            QString::number(watch.Pid())}));
    }
}

// A table made before rows named their watch takes the events all the same.
TEST_P(WatchOnEngines, StoreTakesAnEventsTableWithoutTheWatchColumns) {
    StartSim({"--message", "card11:4711:5@0.3"});
    CreateSite({Reader(0)});
    site.Execute(QStringLiteral("DROP TABLE IF EXISTS events"));
    site.Execute(QStringLiteral("CREATE TABLE events (received TEXT, reader TEXT, event TEXT, "
                                "port INTEGER, cardno INTEGER, stamp TEXT, mode INTEGER, offline "
                                "INTEGER, state INTEGER, reason TEXT%1)")
                     .arg(site.Server() ? ", row_order bigint GENERATED ALWAYS AS IDENTITY" : ""));
    watch.Start({"--store"});
    ASSERT_GE(watch.WaitForLine(Is("card", Reader(0))), 0) << watch.StdErr().toStdString();
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0) << watch.StdErr().toStdString();
    std::vector<QStringList> printed;
    for (const QJsonObject& e : watch.Events()) printed.push_back(RowOf(e));
    EXPECT_EQ(EventRows(), printed);
}

// Every kind of message a reader sends of its own accord comes out as its line and, with
// --store, as its row; the lines keep their fixed shape.
TEST_F(WatchTest, EveryMessageFormIsPrintedAndStored) {
    // Periods that seldom meet, so that most messages come in reads of their own.
    StartSim({"--message", "card6:111@0.7", "--message", "card11:222:5@0.9", "--message",
              "card13:333:7:offline@1.1", "--message", "status:p@1.3", "--message", "status:P@1.7",
              "--message", "status:R@1.9"});
    CreateSite({Reader(0)});
    watch.Start({"--store"});
    const QString r = Reader(0);
    const auto told = [this] { return (watch.StdErr() + watch.Lines().join('\n')).toStdString(); };
    for (const auto& match :
         {Is("connected", r), Is("card", r), Is("bypass", r), Is("powerup", r)}) {
        ASSERT_GE(watch.WaitForLine(match), 0) << told();
    }
    const auto hasCard = [](int card) {
        return [card](const QJsonObject& e) { return e.value("card").toInt() == card; };
    };
    ASSERT_GE(watch.WaitForLine(hasCard(111)), 0) << told();
    ASSERT_GE(watch.WaitForLine(hasCard(222)), 0) << told();
    ASSERT_GE(watch.WaitForLine(hasCard(333)), 0) << told();
    ASSERT_GE(watch.WaitForLine([](const QJsonObject& e) {
        return e.value("event") == "bypass" && e.value("state").toInt() == 0;
    }),
              0)
        << told();
    // The power-up is told at once; the clock setting it asks for follows once the reader has
    // been quiet a moment.
    const auto clockSet = [this] {
        if (!sim.Snapshot()) return false;
        for (const QJsonValue& request : sim.ReaderState(0).value("requests").toArray()) {
            if (request.toObject().value("command") == "set-clock") return true;
        }
        return false;
    };
    ASSERT_TRUE(RunUntil(clockSet, 10000));
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0) << watch.StdErr().toStdString();

    const QRegularExpression received(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$)");
    const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$)");
    std::set<QString> shapes;
    for (const QString& line : watch.Lines()) {
        const QJsonObject e = ParseLine(line);
        ASSERT_FALSE(e.isEmpty()) << line.toStdString();
        EXPECT_TRUE(received.match(e.value("received").toString()).hasMatch())
            << line.toStdString();
        QString shape = WithoutReceived(line);
        if (e.value("event") == "card") {
            EXPECT_TRUE(stamp.match(e.value("stamp").toString()).hasMatch()) << line.toStdString();
            shape.replace(QRegularExpression(R"("stamp":"[^"]*")"), R"("stamp":"S")");
        }
        shapes.insert(shape);
    }
    const QString prefix =
        QStringLiteral(R"({"event":"%1","reader":")") + r + QStringLiteral(R"(","received":"T",)");
    for (const QString& expected : {
             prefix.arg("card") + R"("port":1,"card":111,"stamp":"S","mode":null,"offline":false})",
             prefix.arg("card") + R"("port":1,"card":222,"stamp":"S","mode":5,"offline":false})",
             prefix.arg("card") + R"("port":1,"card":333,"stamp":"S","mode":7,"offline":true})",
             prefix.arg("bypass") + R"("port":0,"state":1})",
             prefix.arg("bypass") + R"("port":0,"state":0})",
             prefix.arg("powerup") + R"("port":0})",
             prefix.arg("connected") + R"("reason":"watch started"})",
             prefix.arg("lost") + R"("reason":"watch stopped"})",
         }) {
        EXPECT_EQ(shapes.count(expected), 1u) << expected.toStdString();
    }
    EXPECT_EQ(shapes.size(), 8u);

    // The power-up report made the link set the reader's clock: lock, clock, unlock.
    ASSERT_TRUE(sim.Stop());
    QStringList commands;
    for (const QJsonValue& request : sim.ReaderState(0).value("requests").toArray()) {
        commands << request.toObject().value("command").toString();
    }
    EXPECT_GE(commands.count("set-clock"), 1) << commands.join(' ').toStdString();

    // Stored as printed, in the same order.
    std::vector<QStringList> expectedRows;
    for (const QJsonObject& e : watch.Events()) expectedRows.push_back(RowOf(e));
    EXPECT_EQ(EventRows(), expectedRows);
}

// A site marked as moved while the watch runs (as `sitedb copy --to` marks it) is served no
// longer: the watch stores nothing more in it, says where the site went, and ends with status
// 1. It looks with each write, and while nothing comes as often as it renews its lease (a
// second here): from the store's thread with --store, from the loop without.
struct MovedCase {
    const char* name;
    QStringList watchArguments;
    QStringList simArguments;
};

void PrintTo(const MovedCase& c, std::ostream* out) {
    *out << c.name;
}

class WatchOfAMovedSite
    : public WatchTest,
      public ::testing::WithParamInterface<std::tuple<site::testing::SiteEngine, MovedCase>> {
  protected:
    WatchOfAMovedSite() : WatchTest(std::get<0>(GetParam())) {}
};

TEST_P(WatchOfAMovedSite, StopsStoringSaysWhereItWentAndEndsWithStatus1) {
    const MovedCase& c = std::get<1>(GetParam());
    StartSim(c.simArguments);
    CreateSite({Reader(0)});
    QProcessEnvironment environment = site::testing::SiteFixture::OffscreenEnvironment();
    environment.insert("READERWATCH_LEASE_SECONDS", "4");
    watch.Start(c.watchArguments, environment);
    const bool store = c.watchArguments.contains("--store");
    const bool events = !c.simArguments.isEmpty();
    ASSERT_GE(watch.WaitForLine(Is(events ? "card" : "connected", Reader(0))), 0)
        << watch.StdErr().toStdString();
    if (store && events) {
        ASSERT_TRUE(RunUntil([&] { return EventRows().size() >= 2; }, 10000));
    }

    const auto db =
        site::OpenSite(site::SiteAddress::Parse(site.DbPath()), site::SitePurpose::Write);
    site::MarkMoved(*db, "postgresql://db.example/new");
    const std::size_t storedAtMark = EventRows().size();
    ASSERT_TRUE(watch.WaitForExit(8000)) << watch.StdErr().toStdString();
    EXPECT_EQ(watch.ExitCode(), 1);
    const QStringList errors = watch.StdErr().split('\n', Qt::SkipEmptyParts);
    ASSERT_FALSE(errors.isEmpty());
    const QString prefix =
        "error: site database " + site.DbPath() + ": moved to postgresql://db.example/new on ";
    EXPECT_TRUE(errors[0].startsWith(prefix)) << errors[0].toStdString();
    EXPECT_TRUE(errors[0].endsWith(" (sitedb copy): the watch stops; start it on the new site"))
        << errors[0].toStdString();
    if (!store) {
        EXPECT_EQ(errors.size(), 1) << watch.StdErr().toStdString();
        return;
    }
    // Stored up to the mark, in the order printed; the rest is counted as not stored.
    const std::vector<QStringList> stored = EventRows();
    std::vector<QStringList> printed;
    for (const QJsonObject& e : watch.Events()) printed.push_back(RowOf(e));
    ASSERT_LT(stored.size(), printed.size());
    EXPECT_EQ(stored, std::vector<QStringList>(printed.begin(), printed.begin() + stored.size()));
    // On a file the mark waits for a write under way, and every later write sees it.
    if (!site.Server()) {
        EXPECT_EQ(stored.size(), storedAtMark);
    }
    ASSERT_EQ(errors.size(), 2) << watch.StdErr().toStdString();
    const std::size_t unstored = printed.size() - stored.size();
    EXPECT_TRUE(errors[1].startsWith(
        QStringLiteral("error: %1 printed %2 not stored in the site database: ")
            .arg(unstored == 1 ? QStringLiteral("1 event")
                               : QStringLiteral("%1 events").arg(unstored),
                 unstored == 1 ? "was" : "were")))
        << errors[1].toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WatchOfAMovedSite,
    ::testing::Combine(
        ::testing::ValuesIn(site::testing::kEngines),
        ::testing::Values(MovedCase{"StoringEvents", {"--store"}, {"--message", "card11:7@0.1"}},
                          MovedCase{"StoringNothingYet", {"--store"}, {}},
                          MovedCase{"WithoutStore", {}, {}})),
    [](const auto& info) {
        return site::testing::EngineName(std::get<0>(info.param)) +
               std::string(std::get<1>(info.param).name);
    });

// A reader that restarts again and again is heard again after each restart.
TEST_F(WatchTest, ARestartingReaderIsHeardAgainEveryTime) {
    StartSim({"--fault", "restart-every=1.5,400", "--message", "card11:42@0.2"});
    const QString r = Reader(0);
    watch.Start({"--reader", r});
    int from = 0;
    for (int round = 0; round < 4; ++round) {
        const int connected = watch.WaitForLine(Is("connected", r), 15000, from);
        ASSERT_GE(connected, 0) << "round " << round << watch.StdErr().toStdString();
        EXPECT_EQ(ParseLine(watch.Lines()[connected]).value("reason"),
                  round == 0 ? "watch started" : "reconnected");
        const int card = watch.WaitForLine(Is("card", r), 15000, connected);
        ASSERT_GE(card, 0) << "round " << round;
        const int lost = watch.WaitForLine(Is("lost", r), 15000, card);
        ASSERT_GE(lost, 0) << "round " << round;
        EXPECT_EQ(ParseLine(watch.Lines()[lost]).value("reason"),
                  "connection closed by the reader");
        from = lost + 1;
    }
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0);
}

// A listening socket whose accept queue is full: connects to it are never answered.
class Unanswering {
  public:
    Unanswering() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
        ::listen(fd_, 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::connect(filler_, reinterpret_cast<sockaddr*>(&address), size);
    }
    ~Unanswering() {
        ::close(filler_);
        ::close(fd_);
    }
    QString Address() const { return QStringLiteral("127.0.0.1:%1").arg(port_); }

  private:
    int fd_ = -1;
    int filler_ = -1;
    std::uint16_t port_ = 0;
};

// A reader that never answers a connect costs the others nothing: their events go on while its
// connect waits, and it is told lost when the wait is over.
TEST_F(WatchTest, AReaderThatNeverAnswersHoldsUpNoOther) {
    StartSim({"--message", "card11:7@0.2"});
    Unanswering dead;
    watch.Start({"--reader", dead.Address(), "--reader", Reader(0), "--connect-timeout", "2"});
    const int lost = watch.WaitForLine(Is("lost", dead.Address()));
    ASSERT_GE(lost, 0) << watch.StdErr().toStdString();
    EXPECT_EQ(ParseLine(watch.Lines()[lost]).value("reason"), "no answer in 2 s");
    const auto events = watch.Events();
    const std::vector<QJsonObject> before(events.begin(), events.begin() + lost);
    EXPECT_GE(Count(before, Is("card", Reader(0))), 3);
    EXPECT_EQ(Count(events, Is("connected", dead.Address())), 0);
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0);
}

// One watch per site file: a second one, with or without --store, says which watch holds the
// site and ends with status 2, and the first goes on; once the first has ended, a new one
// starts.
TEST_F(WatchTest, ASecondWatchOnTheSiteFileEndsAtOnce) {
    StartSim({"--message", "card11:7@0.2"});
    CreateSite({Reader(0)});
    watch.Start({"--store"});
    ASSERT_GE(watch.WaitForLine(Is("connected", Reader(0))), 0) << watch.StdErr().toStdString();
    for (const QStringList& arguments : {QStringList{"--store"}, QStringList{}}) {
        const site::testing::RunResult second = site.Run(arguments, 20000);
        EXPECT_EQ(second.exitCode, 2);
        ASSERT_EQ(second.stderrLines.size(), 1) << second.stderrLines.join('|').toStdString();
        EXPECT_TRUE(second.stderrLines[0].startsWith("error: site database " + site.DbPath() +
                                                     ": watched already by readerwatch (pid "))
            << second.stderrLines[0].toStdString();
        EXPECT_TRUE(second.stdoutLines.isEmpty());
    }
    const int before = static_cast<int>(watch.Lines().size());
    EXPECT_GE(watch.WaitForLine(Is("card", Reader(0)), 15000, before), 0) << "the first goes on";
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0);
    WatchProcess next(site);
    next.Start({});
    EXPECT_GE(next.WaitForLine(Is("connected", Reader(0))), 0) << next.StdErr().toStdString();
    EXPECT_TRUE(next.Terminate());
}

// A reader that takes the connection but then says nothing, heartbeats included, is found out
// by its unanswered heartbeat and told lost once, for that reason, as stored. The tries after
// it connect, but hear nothing and tell nothing.
TEST_F(WatchTest, AReaderThatAcceptsAndStaysSilentIsToldLostOnce) {
    StartSim({"--fault", "silent"});
    const QString r = Reader(0);
    CreateSite({r});
    watch.Start({"--store", "--heartbeat", "1"});
    const int lost = watch.WaitForLine(Is("lost", r));
    ASSERT_GE(lost, 0) << watch.StdErr().toStdString();
    EXPECT_EQ(ParseLine(watch.Lines()[lost]).value("reason"),
              "the reader answers nothing: heartbeat unanswered for 1 s");
    // Tries after 1 s and 2 s, each heard out for a second.
    const auto accepted = [this] {
        return sim.Snapshot() ? sim.ReaderState(0).value("connectionsAccepted").toInt() : 0;
    };
    ASSERT_TRUE(RunUntil([&] { return accepted() >= 3; }, 15000));
    RunFor(1500);
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0) << watch.StdErr().toStdString();
    EXPECT_EQ(watch.Lines().size(), 2) << watch.Lines().join('\n').toStdString();
    EXPECT_EQ(ParseLine(watch.Lines()[0]).value("event"), "connected");
    std::vector<QStringList> printed;
    for (const QJsonObject& e : watch.Events()) printed.push_back(RowOf(e));
    EXPECT_EQ(EventRows(), printed);
    ASSERT_TRUE(sim.Stop());
    int heartbeats = 0;
    for (const QJsonValue& request : sim.ReaderState(0).value("requests").toArray()) {
        heartbeats += request.toObject().value("command").toString() == "heartbeat";
    }
    // One on the first link, and one at once on each try after it.
    EXPECT_GE(heartbeats, 3);
}

// SIGTERM while several readers send fast: a prompt end with status 0, every line whole, and
// every printed event stored.
TEST_F(WatchTest, SigtermWhileEventsStreamKeepsEverythingPrinted) {
    StartSim({"--readers", "3", "--message", "card11:5@0.02", "--message", "card6:6@0.031"});
    CreateSite({Reader(0), Reader(1), Reader(2)});
    watch.Start({"--store"});
    ASSERT_GE(watch.WaitForLine([](const QJsonObject&) { return true; }, 15000, 150), 0)
        << watch.StdErr().toStdString();
    ASSERT_TRUE(watch.Terminate(3000)) << "still running 3 s after SIGTERM";
    EXPECT_EQ(watch.ExitCode(), 0) << watch.StdErr().toStdString();
    const auto events = watch.Events();
    for (const QString& line : watch.Lines())
        EXPECT_FALSE(ParseLine(line).isEmpty()) << line.toStdString();
    EXPECT_EQ(Count(events, Is("lost")), 3);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("reason"), "watch stopped");
    std::vector<QStringList> expectedRows;
    for (const QJsonObject& e : events) expectedRows.push_back(RowOf(e));
    EXPECT_EQ(EventRows(), expectedRows);
}

// Without --reader the table says whom to watch; with it, only the readers named, and the
// table is not read at all.
TEST_F(WatchTest, ReadersComeFromTheTableOrFromTheCommandLine) {
    StartSim({"--readers", "2"});
    CreateSite({Reader(0), Reader(1)});
    site.AddReader({QVariant(), QStringLiteral("7000")});  // no host: not a reader to watch
    watch.Start({});
    ASSERT_GE(watch.WaitForLine(Is("connected", Reader(0))), 0) << watch.StdErr().toStdString();
    ASSERT_GE(watch.WaitForLine(Is("connected", Reader(1))), 0);
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0);
    EXPECT_EQ(Count(watch.Events(), Is("connected")), 2);

    WatchProcess named(site);
    named.Start({"--reader", Reader(1), "--db", QDir(site.Dir()).filePath("none.mdb")});
    ASSERT_GE(named.WaitForLine(Is("connected", Reader(1))), 0) << named.StdErr().toStdString();
    RunFor(500);
    ASSERT_TRUE(named.Terminate());
    EXPECT_EQ(named.ExitCode(), 0);
    const auto events = named.Events();
    EXPECT_EQ(Count(events, Is("connected")), 1);
    EXPECT_EQ(Count(events, Is("connected", Reader(0))), 0);
}

// A site file that --store could not write is refused at once, as the batch programs refuse it,
// rather than the watch printing on while every event fails to be stored.
struct ReadOnlyCase {
    const char* name;
    bool directory;  // the site's directory rather than its file
};

void PrintTo(const ReadOnlyCase& c, std::ostream* out) {
    *out << c.name;
}

class WatchReadOnlySite : public WatchTest, public ::testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(WatchReadOnlySite, StoreRefusesItWithOneErrorLineAndStatus1) {
    StartSim({"--message", "card11:4711:5@0.3"});
    CreateSite({Reader(0)});
    // Present, so that the start itself would not need to write.
    site.Execute(site::MakeSqliteEngine()->CreateTableSql(site::kEventsTable));
    // As every run leaves a site: its log beside it, which a directory it may not write in
    // keeps from being opened at all.
    site.Execute(QStringLiteral("PRAGMA journal_mode=WAL"));
    const site::testing::ReadOnlyPath readOnly(GetParam().directory ? site.Dir() : site.DbPath());
    if (!readOnly.Made()) GTEST_SKIP() << readOnly.Trouble();

    const site::testing::RunResult run = site.Run({"--store"}, 10000);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(
        run.stderrLines,
        QStringList{"error: site database " + site.DbPath() + ": read-only (" +
                    (GetParam().directory ? "its directory: " : "") + readOnly.Reason() + ")"});
    EXPECT_TRUE(run.stdoutLines.isEmpty());
    if (GetParam().directory) return;

    // Without --store the watch only reads the site, and watches its readers.
    watch.Start({});
    EXPECT_GE(watch.WaitForLine(Is("card", Reader(0))), 0) << watch.StdErr().toStdString();
    ASSERT_TRUE(watch.Terminate());
    EXPECT_EQ(watch.ExitCode(), 0) << watch.StdErr().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ways, WatchReadOnlySite,
                         ::testing::Values(ReadOnlyCase{"File", false},
                                           ReadOnlyCase{"Directory", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WatchCommandLine, MistakesGiveOneUsageLineAndStatus2) {
    site::testing::SiteFixture site(QStringLiteral("readerwatch"));
    const QStringList mistakes[] = {
        {"--frobnicate"},
        {"--reader"},
        {"--reader", "127.0.0.1"},
        {"--reader", ":7000"},
        {"--reader", "127.0.0.1:no-such-service-here"},
        {"--reader", "127.0.0.1:70000"},
        {"--heartbeat", "0"},
        {"--connect-timeout", "x"},
        {"--db", "a.mdb", "--db", "b.mdb"},
        {"extra"},
    };
    for (const QStringList& arguments : mistakes) {
        const site::testing::RunResult run = site.Run(arguments, 10000);
        ASSERT_TRUE(run.finished) << arguments.join(' ').toStdString();
        EXPECT_EQ(run.exitCode, 2) << arguments.join(' ').toStdString();
        ASSERT_EQ(run.stderrLines.size(), 1) << arguments.join(' ').toStdString();
        EXPECT_TRUE(run.stderrLines[0].startsWith("usage: readerwatch "))
            << run.stderrLines[0].toStdString();
        EXPECT_TRUE(run.stdoutLines.isEmpty());
    }
    for (const char* flag : {"--help", "--version"}) {
        const site::testing::RunResult run = site.Run({flag}, 10000);
        EXPECT_EQ(run.exitCode, 0) << flag;
        EXPECT_FALSE(run.stdoutLines.isEmpty()) << flag;
    }
}

// A site that cannot be used ends the watch at once with one error line and status 1.
TEST(WatchSite, AnUnusableSiteIsOneErrorLineAndStatus1) {
    struct SiteCase {
        const char* name;
        std::function<void(const site::testing::SiteFixture&)> make;
        QStringList arguments;
        const char* error;
    };
    const SiteCase cases[] = {
        {"Missing", [](const auto&) {}, {}, "does not exist"},
        {"Directory",
         [](const auto& site) { ASSERT_TRUE(QDir().mkdir(site.DbPath())); },
         {},
         "is a directory, not a site database file"},
        {"NotSqlite",
         [](const auto& site) {
             QFile file(site.DbPath());
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("this is no database at all, just some text");
         },
         {},
         "not an SQLite database"},
        {"NoReadersTable",
         [](const auto& site) { site.Execute("CREATE TABLE other (x)"); },
         {},
         "table readers missing"},
        {"NoReaders",
         [](const auto& site) { site.CreateDatabase(); },
         {},
         "the table readers lists no reader"},
        {"Moved",
         [](const auto& site) {
             site.CreateDatabase();
             site.Execute("CREATE TABLE site_moved (moved_to TEXT, moved_at TEXT)");
             site.Execute("INSERT INTO site_moved VALUES ('postgresql://db/site', "
                          "'2026-12-01 10:00:00')");
         },
         {},
         "moved to postgresql://db/site on 2026-12-01 10:00:00 (sitedb copy)"},
        {"EventsTableLacksAColumn",
         [](const auto& site) {
             site.CreateDatabase();
             site.Execute("CREATE TABLE events (RECEIVED TEXT, READER TEXT)");
         },
         {"--store", "--reader", "127.0.0.1:7000"},
         "table events has no column EVENT"},
    };
    for (const SiteCase& c : cases) {
        site::testing::SiteFixture site(QStringLiteral("readerwatch"));
        c.make(site);
        const site::testing::RunResult run = site.Run(c.arguments, 10000);
        ASSERT_TRUE(run.finished) << c.name;
        EXPECT_EQ(run.exitCode, 1) << c.name;
        ASSERT_EQ(run.stderrLines.size(), 1) << c.name;
        EXPECT_TRUE(run.stderrLines[0].startsWith("error: site database "))
            << c.name << ": " << run.stderrLines[0].toStdString();
        EXPECT_TRUE(run.stderrLines[0].endsWith(c.error))
            << c.name << ": " << run.stderrLines[0].toStdString();
        EXPECT_TRUE(run.stdoutLines.isEmpty()) << c.name;
    }
}

}  // namespace
