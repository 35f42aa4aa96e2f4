// The shell end to end: the stand-in program batchprobe (lock, one request, unlock per reader)
// run as a process against site databases and readers made by the tests.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "cardlink/commands.h"
#include "fake_reader.h"
#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"

namespace {

using batch::testing::FakeReader;
using cardlink::ByteString;
using site::testing::ReaderRow;
using site::testing::RunResult;
using site::testing::SiteFixture;

const QString kProbe = QStringLiteral("batchprobe");

// The order is the one ProbeJob follows: LockReader, the capacity request through Exchange, then
// UnlockReader. The tests compare it with everything the fake reader received, so an extra,
// missing or reordered request fails them.
const std::vector<ByteString> kOneVisit = {
    cardlink::LockPayload(true), cardlink::GetCapacityPayload(), cardlink::LockPayload(false)};

// Lays the visits end to end in one flat list, the shape FakeReader::Requests() is compared with:
// kOneVisit taken twice gives 3 x 2 = 6 payloads. Zero times gives an empty list.
std::vector<ByteString> Repeated(const std::vector<ByteString>& visit, int times) {
    std::vector<ByteString> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), visit.begin(), visit.end());
    return all;
}

// Adds user and system time of the child processes that have ended and been waited for; a child
// still running counts for nothing. The figure is a total since the test process began, so a
// caller takes the difference of two readings around one run. With 1 s 200000 us of user time and
// 0 s 300000 us of system time it returns 1 + 500000 / 1e6 = 1.5.
double ChildCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// --- the site database cannot be opened: exit 1 with one line that says why, no reader
// contacted

struct UnusableSite {
    const char* name;
    // Puts the site into its broken state before the program starts. The port is that of a
    // listening reader, for a case that needs a row the run could otherwise serve.
    std::function<void(const SiteFixture&, const QString& port)> make;
    // The tail of the error line, after "site database PATH: "; it must match to the letter.
    QString why;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UnusableSite. It makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const UnusableSite& c, std::ostream* out) {
    *out << c.name;
}

const UnusableSite kUnusableSites[] = {
    {"MissingFile", [](const SiteFixture&, const QString&) {}, "does not exist"},
    {"Directory",
     [](const SiteFixture& site, const QString&) { ASSERT_TRUE(QDir().mkdir(site.DbPath())); },
     "is a directory, not a site database file"},
    {"EmptyFile",
     [](const SiteFixture& site, const QString&) {
         QFile file(site.DbPath());
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
     },
     "empty (0 bytes), not a site database"},
    {"NotSqlite",
     [](const SiteFixture& site, const QString&) {
         QFile file(site.DbPath());
         ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         // The length is given because the text begins with a zero byte, at which a plain C string
         // would end: 4 bytes, 15 letters and spaces, and the closing zero make 20. With the
         // filler the file has 4116 bytes, so it cannot be taken for the empty file of the case
         // above.
         file.write(QByteArray("\x00\x01\x00\x00Standard Jet DB\x00", 20) + QByteArray(4096, 'x'));
     },
     "not an SQLite database"},
    {"NoReadersTable",
     [](const SiteFixture& site, const QString&) {
         site.CreateDatabase();
         site.Execute(QStringLiteral("DROP TABLE readers"));
     },
     "table readers missing"},
    {"NoRecordsTable",
     [](const SiteFixture& site, const QString& port) {
         site.CreateDatabase();
         // The one case here with a reader row in place, which gives the check for zero
         // connections its force: the readers table can be read and names a live reader, yet the
         // missing records table must stop the run first.
         site.AddReader({"127.0.0.1", port});
         site.Execute(QStringLiteral("DROP TABLE records"));
     },
     "table records missing"},
};

class UnusableSiteDatabase : public ::testing::TestWithParam<UnusableSite> {};

TEST_P(UnusableSiteDatabase, EndsWithStatusOneWithoutContactingReaders) {
    FakeReader reader(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    GetParam().make(site, reader.PortText());
    // Existence and size are noted before the run, because opening a missing path with SQLite can
    // create an empty file. Size alone would not show that: QFileInfo gives 0 for a missing file
    // as well as for an empty one.
    const bool existed = QFile::exists(site.DbPath());
    const qint64 size = QFileInfo(site.DbPath()).size();
    const RunResult run = site.Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(QFile::exists(site.DbPath()), existed);
    EXPECT_EQ(QFileInfo(site.DbPath()).size(), size);
    // A status line would mean that the run had started on a reader.
    EXPECT_TRUE(run.Lines("status").isEmpty());
    EXPECT_EQ(run.Lines("error"),
              QStringList{"site database " + site.DbPath() + ": " + GetParam().why});
    EXPECT_EQ(reader.Connections(), 0);
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Site, UnusableSiteDatabase, ::testing::ValuesIn(kUnusableSites),
                         [](const auto& info) { return std::string(info.param.name); });

// Another process holds the database with an exclusive lock for longer than the five seconds
// a run waits: the same, and the line says so.
TEST(BatchRun, SiteHeldByAnotherProcessPastTheWaitEndsWithStatusOne) {
    FakeReader reader(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    site.AddReader({"127.0.0.1", reader.PortText()});
    {
        // The block ends the life of holder and lock before removeDatabase is called below; Qt
        // warns about a connection removed while objects still use it.
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "holder");
        holder.setDatabaseName(site.DbPath());
        ASSERT_TRUE(holder.open());
        QSqlQuery lock(holder);
        // The lock is taken on a second connection in the test process, so to the program under
        // test it belongs to another process. It must be held for the whole of site.Run().
        ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        const RunResult run = site.Run();
        // The lock is given up before the results are checked, so a failed ASSERT, which returns
        // at once, does not leave the transaction open.
        lock.exec(QStringLiteral("ROLLBACK"));
        lock.finish();
        holder.close();
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.Lines("error"), QStringList{"site database " + site.DbPath() +
                                                  ": held by another process for more than 5 s"});
    }
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    EXPECT_EQ(reader.Connections(), 0);
}

// --- runs that complete

TEST(BatchRun, EmptyReadersTableCompletesQuietly) {
    SiteFixture site(kProbe);
    site.CreateDatabase();
    const RunResult run = site.Run();
    ASSERT_TRUE(run.finished);
    // No rows means no reader left unserved, so this is 0 and not the 4 of a run that missed one.
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(run.Lines("status").isEmpty());
    EXPECT_TRUE(run.Lines("error").isEmpty());
}

TEST(BatchRun, RefusedReaderIsSkippedAndEveryLaterRowServedWithItsOwnConnect) {
    FakeReader reader(FakeReader::Behaviour::Answer);
    const testpeer::ClosedPort refusing;
    SiteFixture site(kProbe);
    site.CreateDatabase();
    // The refused row uses another spelling of the local host, so that its status line can be told
    // from those of the two rows that are served.
    site.AddReader({"localhost", QString::number(refusing.Port())});
    site.AddReader({"127.0.0.1", reader.PortText()});
    site.AddReader({"127.0.0.1", reader.Port()});  // the same reader again, port as a number
    const RunResult run = site.Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 4);  // a reader was not served
    const QStringList visit = {"127.0.0.1", "Locking", "Get Capacity", "UnLocking"};
    // The refused reader shows its address and no "Locking", since the visit never gets as far as
    // ProcessConnectedReader.
    EXPECT_EQ(run.Lines("status"), QStringList{"localhost"} + visit + visit);
    EXPECT_TRUE(run.Lines("error").isEmpty());
    EXPECT_EQ(reader.Connections(), 2);
    EXPECT_EQ(reader.Requests(), Repeated(kOneVisit, 2));
}

TEST(BatchRun, WithoutAnyDisplayChoosesTheOffscreenPlatformItself) {
    FakeReader reader(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    site.AddReader({"127.0.0.1", reader.PortText()});
    // This is a copy for the child process; the environment of the test itself stays as it was.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        environment.remove(QLatin1String(name));
    }
    const RunResult run = site.Run(60000, environment);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.Lines("status"),
              QStringList({"127.0.0.1", "Locking", "Get Capacity", "UnLocking"}));
}

// A reader that takes connections and never answers: three tries of 3 s with a reconnect after
// each, then "No response", and the run goes on. The wait sleeps instead of spinning.
TEST(BatchRun, SilentReaderGetsThreeTriesThenNoResponse) {
    FakeReader silent(FakeReader::Behaviour::Silent);
    FakeReader next(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    site.AddReader({"127.0.0.1", silent.PortText()});
    site.AddReader({"localhost", next.PortText()});
    // Earlier tests have already added their children to the total, hence the reading before the
    // run.
    const double cpuBefore = ChildCpuSeconds();
    const RunResult run = site.Run();
    const double cpuUsed = ChildCpuSeconds() - cpuBefore;
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 4);  // a reader was not served
    EXPECT_EQ(run.Lines("status"), QStringList({"127.0.0.1", "Locking", "No response", "localhost",
                                                "Locking", "Get Capacity", "UnLocking"}));
    EXPECT_TRUE(run.Lines("error").isEmpty());
    // One first connection and a reconnect after each of the three tries: 1 + 3 = 4. The last
    // reconnect is followed by no further request, so the lock was sent three times and not four.
    EXPECT_EQ(silent.Connections(), 4);
    EXPECT_EQ(silent.Requests(), Repeated({cardlink::LockPayload(true)}, 3));
    // Over nine seconds of waiting; a loop that spins would burn most of them.
    EXPECT_LT(cpuUsed, 3.0);
}

TEST(BatchRun, FailedReconnectShowsTheBoxTextAndTriesNoMore) {
    FakeReader once(FakeReader::Behaviour::AcceptOnce);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    site.AddReader({"127.0.0.1", once.PortText()});
    const RunResult run = site.Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 4);  // a reader was not served
    // "No response" is absent: that text belongs to a reader whose tries ran out, while here the
    // failed reconnect ends the visit after a single lock request.
    EXPECT_EQ(run.Lines("status"), QStringList({"127.0.0.1", "Locking"}));
    EXPECT_EQ(run.Lines("error"),
              QStringList{"Failed to connect reader (127.0.0.1). Please retry later!"});
    EXPECT_EQ(once.Requests(), Repeated({cardlink::LockPayload(true)}, 1));
}

// --- an error that escapes a row: exit 2, the rows after it untouched

struct BadRow {
    const char* name;
    // Adds the faulty row, and must add just one: the expected texts say "readers row 1", and the
    // totals count two readers with the good row that follows.
    std::function<void(const SiteFixture&, const QString& port)> add;
    QString error;
};

void PrintTo(const BadRow& c, std::ostream* out) {
    *out << c.name;
}

const BadRow kBadRows[] = {
    {"NullPort",
     [](const SiteFixture& site, const QString&) {
         // A default QVariant is null and stands for a NULL column value.
         site.AddReader({"127.0.0.1", QVariant()});
     },
     "readers row 1 (127.0.0.1): ipport: Could not convert variant of type (Null) into type "
     "(String)"},
    {"NullHost",
     [](const SiteFixture& site, const QString& port) {
         site.AddReader({QVariant(), port});
     },
     "readers row 1 (no host): ipaddr: Could not convert variant of type (Null) into type "
     "(String)"},
    {"FlagThatIsNoBoolean",
     [](const SiteFixture& site, const QString& port) {
         ReaderRow row{"127.0.0.1", port};
         // The port is good here, so the row fails on the flag alone. ProbeJob::ReadReaderRow
         // converts setclk, download and clrafter in that order, after the base class has read the
         // address.
         row.clrafter = QStringLiteral("sometimes");
         site.AddReader(row);
     },
     "readers row 1 (127.0.0.1): clrafter: Could not convert variant of type (String) into "
     "type (Boolean)"},
    {"PortThatIsNoNumberOrService",
     [](const SiteFixture& site, const QString&) {
         site.AddReader({"127.0.0.1", "no-such-service"});
     },
     "readers row 1 (127.0.0.1): ipport 'no-such-service' is neither a port number nor a "
     "service name"},
    {"MissingColumn",
     [](const SiteFixture& site, const QString& port) {
         // setclk is the first flag that ProbeJob::ReadReaderRow asks for, so it is the one the
         // error names.
         site.Execute(QStringLiteral("ALTER TABLE readers DROP COLUMN setclk"));
         site.AddReader({"127.0.0.1", port});
     },
     "readers row 1 (127.0.0.1): Field 'setclk' not found"},
};

class EscapedError : public ::testing::TestWithParam<BadRow> {};

TEST_P(EscapedError, EndsTheRunWithStatusTwo) {
    FakeReader first(FakeReader::Behaviour::Answer);
    FakeReader later(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    GetParam().add(site, first.PortText());
    // A row that could be served, placed after the bad one. Its host is spelled "localhost" so
    // that any status line about it would stand out from the first row's address.
    site.AddReader({"localhost", later.PortText()});
    const RunResult run = site.Run();
    ASSERT_TRUE(run.finished);
    // Status 2 sets this apart from the 4 of a reader that was not served, after which the run
    // carries on with the next row.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.Lines("error"), QStringList{GetParam().error});
    EXPECT_FALSE(run.Lines("status").contains(QStringLiteral("localhost")));
    EXPECT_EQ(later.Connections(), 0);
    // Every row is in one count: the bad one was reached, and stopped.
    EXPECT_EQ(
        run.Lines("run"),
        QStringList{
            "2 readers, 0 done, 1 stopped, 1 not reached, 0 stored, 0 duplicates, 0 invalid"});
}

INSTANTIATE_TEST_SUITE_P(Row, EscapedError, ::testing::ValuesIn(kBadRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
