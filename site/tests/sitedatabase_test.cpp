/*
 * Checks how a site's database is opened, refused, created, read and written through SiteDatabase
 * and OpenSite. The tests of refusals put something unusable at the fixture's path, try to open
 * it, and compare the error's text or kind; several also check that the attempt left the disk as
 * it was. The SiteDatabaseRows tests run once on each engine and read fields through a RowSet,
 * which stands on one row at a time. ErrorOf turns a raised error into text for comparison. A
 * connection may be used only on the thread that opened it, which the last test checks by letting
 * a child process die.
 */
#include "site/sitedatabase.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <memory>
#include <thread>

#include "site/conversions.h"
#include "site/testing/read_only_path.h"
#include "site/testing/site_fixture.h"

namespace {

using site::DatabaseError;
using site::SiteDatabase;
using site::testing::ReaderRow;
using site::testing::SiteEngine;
using site::testing::SiteFixture;

// When nothing is raised it gives a fixed text and not an empty one, so that a missing error shows
// up in the comparison; the umask test expects that very text as its sign of success.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "(nothing raised)";
}

TEST(SiteDatabaseOpen, MissingFileRaisesAndIsNotCreated) {
    SiteFixture site;
    EXPECT_THROW(SiteDatabase db(site.DbPath()), DatabaseError);
    // SQLite by default makes a file that is missing, so a mistyped path could otherwise leave a
    // new database behind.
    EXPECT_FALSE(QFile::exists(site.DbPath()));
}

TEST(SiteDatabaseOpen, DirectoryRaisesSayingWhatItIs) {
    SiteFixture site;
    ASSERT_TRUE(QDir().mkdir(site.DbPath()));
    EXPECT_EQ(ErrorOf([&] { SiteDatabase db(site.DbPath()); }),
              "is a directory, not a site database file");
    // The failed open must not have made a journal or any other file inside the directory.
    EXPECT_TRUE(QDir(site.DbPath()).isEmpty());
}

// What a program that must write is told before it starts: the file, and the directory where
// the journal and the write-ahead log are made, as the system answers a write to them.
TEST(SiteFileWritable, ReadOnlyFileOrDirectoryIsToldWithTheSystemsReason) {
    struct Case {
        const char* name;
        const char* readOnly;  // "file", "directory", "link's directory", or nothing
        bool throughLink;      // the site named by a symbolic link in a directory of its own
        const char* why;       // %1: the system's reason
    };
    const Case cases[] = {
        {"writable", nullptr, false, ""},
        {"file", "file", false, "read-only (%1)"},
        {"directory", "directory", false, "read-only (its directory: %1)"},
        {"link to a file in a read-only directory", "directory", true,
         "read-only (its directory: %1)"},
        {"link in a read-only directory to a file elsewhere", "link's directory", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteFixture site;
        site.CreateDatabase();
        const QString linkDir = QDir(site.Dir()).filePath(QStringLiteral("links"));
        // The directory of links lies inside the fixture's own, so it and the link have to be made
        // before either directory turns read-only.
        ASSERT_TRUE(QDir().mkdir(linkDir));
        const QString link = QDir(linkDir).filePath(QStringLiteral("logs.mdb"));
        ASSERT_TRUE(QFile::link(site.DbPath(), link));
        // A site named by a link is judged by the file it leads to: a read-only directory counts
        // when it holds that file, and not when it holds only the link.
        const QString named = c.throughLink ? link : site.DbPath();
        // Declared after the fixture and so destroyed before it. It stays null in the case that
        // makes nothing read-only.
        std::unique_ptr<site::testing::ReadOnlyPath> readOnly;
        if (c.readOnly != nullptr) {
            const std::string which = c.readOnly;
            const QString path = which == "file"        ? site.DbPath()
                                 : which == "directory" ? site.Dir()
                                                        : linkDir;
            readOnly = std::make_unique<site::testing::ReadOnlyPath>(path);
            // The skip leaves the whole test, so the cases after this one do not run either.
            if (!readOnly->Made()) GTEST_SKIP() << readOnly->Trouble();
        }
        const QString why = QString::fromLatin1(c.why);
        // readOnly is null in the first case alone, and there the expected text is empty, so
        // Reason() is not called on it.
        EXPECT_EQ(site::WhyReadOnly(named),
                  why.isEmpty() ? QString() : why.arg(readOnly->Reason()));
    }
}

TEST(SiteDatabaseOpen, FileThatIsNotSqliteRaisesAndStaysUnchanged) {
    SiteFixture site;
    // The length is given because the bytes contain zeros, where a plain literal would end: 4
    // bytes, 15 characters of text and a closing zero make 20.
    const QByteArray accessFile =
        QByteArray("\x00\x01\x00\x00Standard Jet DB\x00", 20) + QByteArray(2048, '\x5a');
    {
        QFile file(site.DbPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(accessFile);
    }
    EXPECT_THROW(SiteDatabase db(site.DbPath()), DatabaseError);
    QFile file(site.DbPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), accessFile);
    // Opening a good file turns the write-ahead log on, so a log here would mean that the file was
    // touched before it was found not to be a database.
    EXPECT_FALSE(QFile::exists(site.DbPath() + QStringLiteral("-wal")));
}

TEST(SiteDatabaseOpen, EmptyFileRaisesAndStaysEmpty) {
    SiteFixture site;
    {
        QFile file(site.DbPath());
        // Opening for writing is enough to create the file with 0 bytes in it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    // SQLite itself takes an empty file for a new database without complaint, so this refusal has
    // to be a check of the program's own.
    EXPECT_EQ(ErrorOf([&] { SiteDatabase db(site.DbPath()); }),
              "empty (0 bytes), not a site database");
    EXPECT_EQ(QFileInfo(site.DbPath()).size(), 0);
    EXPECT_EQ(QDir(site.Dir()).entryList(QDir::Files), QStringList{"logs.mdb"});
}

// What OpenSite tells a program, by kind, for each file that keeps a site from being used.
TEST(OpenSite, TellsWhatKeepsAFileFromBeingUsedByKind) {
    using site::SitePurpose;
    using site::SiteTrouble;
    struct Case {
        const char* name;
        // Puts the case's obstacle at the fixture's path. An ASSERT inside one of these functions
        // leaves that function only, not the test.
        std::function<void(const SiteFixture&)> make;
        SitePurpose purpose;
        SiteTrouble trouble;
        const char* why;
    };
    // With no bytes to write this still creates the file, which is how the "empty" case gets its 0
    // bytes.
    const auto write = [](const SiteFixture& site, const QByteArray& bytes) {
        QFile file(site.DbPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    };
    const Case cases[] = {
        {"missing", [](const SiteFixture&) {}, SitePurpose::Read, SiteTrouble::Missing,
         "does not exist"},
        {"directory", [](const SiteFixture& site) { ASSERT_TRUE(QDir().mkdir(site.DbPath())); },
         SitePurpose::Read, SiteTrouble::Directory, "is a directory, not a site database file"},
        {"empty", [&](const SiteFixture& site) { write(site, {}); }, SitePurpose::Read,
         SiteTrouble::Empty, "empty (0 bytes), not a site database"},
        {"not SQLite", [&](const SiteFixture& site) { write(site, QByteArray(4096, 'x')); },
         SitePurpose::Read, SiteTrouble::NotSqlite, "not an SQLite database"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteFixture site;
        c.make(site);
        try {
            site::OpenSite(site::SiteAddress::File(site.DbPath()), c.purpose);
            // ADD_FAILURE notes the failure and goes on, so the remaining cases still run, where
            // FAIL would end the test.
            ADD_FAILURE() << "opened";
        } catch (const site::UnusableSiteError& error) {
            EXPECT_EQ(error.Trouble(), c.trouble);
            EXPECT_STREQ(error.what(), c.why);
        }
    }

    // A file this user may only read opens for reading, and is refused for writing.
    SiteFixture site;
    site.CreateDatabase();
    // Follows CreateDatabase, which needs to write the file. Both opens below then meet the same
    // read-only file and differ only in their purpose.
    const site::testing::ReadOnlyPath readOnly(site.DbPath());
    if (!readOnly.Made()) GTEST_SKIP() << readOnly.Trouble();
    const site::SiteAddress address = site::SiteAddress::File(site.DbPath());
    // The database that OpenSite returns is dropped at the end of this statement, so it is closed
    // before the open for writing is tried.
    EXPECT_TRUE(site::OpenSite(address, SitePurpose::Read)->HasTable(QStringLiteral("readers")));
    try {
        site::OpenSite(address, SitePurpose::Write);
        ADD_FAILURE() << "opened for writing";
    } catch (const site::UnusableSiteError& error) {
        EXPECT_EQ(error.Trouble(), SiteTrouble::ReadOnly);
        // The same words that WhyReadOnly gives for a file that is read-only itself.
        EXPECT_EQ(QString::fromUtf8(error.what()),
                  QStringLiteral("read-only (%1)").arg(readOnly.Reason()));
    }
}

TEST(SiteDatabaseCreate, NewFileOpensEmptyAndTakesTables) {
    SiteFixture site;
    {
        // The block closes the new database, so the open below has to find the table in the file
        // and not in a connection still at work.
        const auto db = SiteDatabase::CreateFile(site.DbPath());
        db->Execute(QStringLiteral("CREATE TABLE readers (ipaddr TEXT)"));
    }
    SiteDatabase reopened(site.DbPath());
    EXPECT_TRUE(reopened.HasTable(QStringLiteral("readers")));
    // A path that already holds a site must be refused, or its tables could be lost to a new,
    // empty one.
    EXPECT_THROW(SiteDatabase::CreateFile(site.DbPath()), DatabaseError);
}

TEST(SiteDatabaseOpen, PathWithUriCharactersOpensThatFile) {
    SiteFixture site;
    // In an SQLite URI, # begins a fragment, ? begins the parameters and %20 stands for a space.
    // If the path went into a URI as it is, another file would be opened or none.
    const QString dir = QDir(site.Dir()).filePath(QStringLiteral("odd dir #1 ?x=%20"));
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString path = QDir(dir).filePath(QStringLiteral("logs.mdb"));
    site.CreateDatabase();
    ASSERT_TRUE(QFile::copy(site.DbPath(), path));
    SiteDatabase db(path);
    EXPECT_TRUE(db.HasTable(QStringLiteral("readers")));
    EXPECT_EQ(QDir(site.Dir()).entryList(QDir::Files).size(), 1);  // nothing made beside it
}

TEST(SiteDatabaseOpen, UsesWriteAheadLog) {
    SiteFixture site;
    site.CreateDatabase();
    SiteDatabase db(site.DbPath());
    const site::RowSet mode = db.Select(QStringLiteral("PRAGMA journal_mode"));
    EXPECT_EQ(mode.Field(QStringLiteral("journal_mode")).toString(), QStringLiteral("wal"));
}

// The rows as both engines give them.
class SiteDatabaseRows : public ::testing::TestWithParam<SiteEngine> {
  protected:
    SiteDatabaseRows() : site(QString(), GetParam()) {}
    // The address is parsed from text because the fixture may stand on a file or on a server.
    SiteDatabase Open() const { return SiteDatabase(site::SiteAddress::Parse(site.DbPath())); }
    SiteFixture site;
};

TEST_P(SiteDatabaseRows, ReadersWalkInTableOrderWithFieldsByName) {
    site.CreateDatabase();
    site.AddReader({"10.0.0.2", 4370, 1, 0, 1});
    site.AddReader({"reader-b", "4371"});
    SiteDatabase db = Open();
    // The set begins on its first row, so fields can be read before any NextRow.
    site::RowSet rows = db.SelectAll(QStringLiteral("readers"));
    ASSERT_EQ(rows.Count(), 2);
    EXPECT_EQ(rows.Text(QStringLiteral("ipaddr")), QStringLiteral("10.0.0.2"));
    // The column's name is asked for in capitals here and in small letters elsewhere: the case of
    // a name must not matter. The port was given as a number and reads back as text.
    EXPECT_EQ(rows.Text(QStringLiteral("IPPORT")), QStringLiteral("4370"));
    EXPECT_TRUE(rows.Bool(QStringLiteral("setclk")));
    EXPECT_FALSE(rows.Bool(QStringLiteral("download")));
    rows.NextRow();
    EXPECT_EQ(rows.Text(QStringLiteral("ipaddr")), QStringLiteral("reader-b"));
    // This reader was added with an address and a port alone; its offset must still read as 0 and
    // not raise as a null would.
    EXPECT_DOUBLE_EQ(rows.Double(QStringLiteral("offset")), 0.0);
    // Stepping past the last row is allowed, and HasRow then tells that no row is left.
    rows.NextRow();
    EXPECT_FALSE(rows.HasRow());
}

TEST_P(SiteDatabaseRows, MissingColumnAndNullRaiseClearErrors) {
    site.CreateDatabase();
    site.Execute(QStringLiteral("ALTER TABLE readers DROP COLUMN ahead"));
    // An empty QVariant stores a null port.
    site.AddReader({"10.0.0.2", QVariant()});
    SiteDatabase db = Open();
    const site::RowSet rows = db.SelectAll(QStringLiteral("readers"));
    // SelectAll has succeeded with the column missing and the port null; the errors come only when
    // the field itself is read.
    EXPECT_EQ(ErrorOf([&] { rows.Bool(QStringLiteral("ahead")); }), "Field 'ahead' not found");
    EXPECT_EQ(ErrorOf([&] { rows.Text(QStringLiteral("ipport")); }),
              "Could not convert variant of type (Null) into type (String)");
}

TEST_P(SiteDatabaseRows, MissingTableRaises) {
    // Any table will do: it puts a database there to open, so that what is missing is the readers
    // table and not the site.
    site.Execute(QStringLiteral("CREATE TABLE other (x integer)"));
    SiteDatabase db = Open();
    EXPECT_FALSE(db.HasTable(QStringLiteral("readers")));
    EXPECT_THROW(db.SelectAll(QStringLiteral("readers")), DatabaseError);
}

TEST_P(SiteDatabaseRows, AccessRowsOfOneHostBindTheHostAsAValue) {
    site.CreateDatabase();
    site.AddAccess("10.0.0.2", 7, "Ann");
    site.AddAccess("10.0.0.3", 8, "Bob");
    site.AddAccess("10.0.0.2", 5, "Cid");
    SiteDatabase db = Open();

    // The rows of the two hosts were added in turn, and cards 7 and 5 come back in the order they
    // went in, not sorted by number.
    site::RowSet rows = db.SelectWhere(QStringLiteral("access"), QStringLiteral("ipaddr"),
                                        QStringLiteral("10.0.0.2"));
    ASSERT_EQ(rows.Count(), 2);
    EXPECT_EQ(rows.Int32(QStringLiteral("CARDNO")), 7);
    rows.NextRow();
    EXPECT_EQ(rows.Text(QStringLiteral("NAME")), QStringLiteral("Cid"));

    // Pasted into the statement, this value would make its condition true for all three rows.
    // Bound as a value it is only an address that no row has.
    const site::RowSet injected = db.SelectWhere(
        QStringLiteral("access"), QStringLiteral("ipaddr"), QStringLiteral("x' OR '1'='1"));
    EXPECT_EQ(injected.Count(), 0);
}

// An error line says what failed in words; the statement is for the debug log alone.
TEST_P(SiteDatabaseRows, RefusedStatementIsToldInWordsWithoutItsSql) {
    site.CreateDatabase();
    SiteDatabase db = Open();
    const std::string added = ErrorOf([&] {
        db.Execute(QStringLiteral("INSERT INTO records (RECTIME, CARDNO, READER, MODE, NOSUCH) "
                                  "VALUES (?, ?, ?, ?, ?)"),
                   {QStringLiteral("2026-01-02 03:04:05"), 1, QStringLiteral("r"), 0, 1});
    });
    // rfind with position 0 looks at the start of the text alone. What follows the colon is the
    // engine's own message, which differs between the two.
    EXPECT_EQ(added.rfind("Could not add rows to records: ", 0), 0u) << added;
    // A statement prepared first and run afterwards must be told in the same way, whichever of the
    // two steps the engine refuses.
    const std::string prepared =
        ErrorOf([&] { db.Prepare(QStringLiteral("UPDATE nosuch SET a = ?")).Execute({1}); });
    EXPECT_EQ(prepared.rfind("Could not change rows of nosuch: ", 0), 0u) << prepared;
    for (const std::string& error : {added, prepared}) {
        for (const char* sql : {"INSERT", "VALUES", "SET a", "?"}) {
            EXPECT_EQ(error.find(sql), std::string::npos) << error;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, SiteDatabaseRows, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

TEST(StatementInWords, SaysWhatTheStatementDoesToWhichTable) {
    // Small letters and a quoted table name must give the same words as the plain form. A CREATE
    // is told without the name, and a statement of none of these kinds gets the general text.
    const struct {
        const char* sql;
        const char* words;
    } cases[] = {
        {"INSERT INTO records (RECTIME) VALUES (?)", "Could not add rows to records"},
        {"insert into \"events\" (a) values (1)", "Could not add rows to events"},
        {"UPDATE reader_claims SET until = ? WHERE reader = ?",
         "Could not change rows of reader_claims"},
        {"DELETE FROM access WHERE ipaddr = ?", "Could not remove rows from access"},
        {"CREATE TABLE events (a integer)", "Could not create the table"},
        {"CREATE UNIQUE INDEX records_rectime_cardno ON records (RECTIME, CARDNO)",
         "Could not create the index"},
        {"SELECT 1 FROM records WHERE RECTIME = ? AND CARDNO = ?", "Could not read records"},
        {"SAVEPOINT page", "A statement failed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(site::StatementInWords(QString::fromLatin1(c.sql)), QString::fromLatin1(c.words))
            << c.sql;
    }
}

// The site's group runs the programs, so the file sitedb init makes is theirs to write, and so
// are the log files the database keeps beside it, whatever the umask of whoever made the site.
TEST(SiteDatabaseCreateFile, NewSiteIsGroupWritableWhateverTheUmask) {
    // In octal, as ls -l and chmod show it.
    const auto modeOf = [](const QString& path) {
        // The word struct is needed because the function stat has the same name as the type.
        struct stat status {};
        // The mask drops the bits for the kind of file and keeps the permissions, so a regular
        // file shows as 664 and not as 100664.
        return ::stat(QFile::encodeName(path).constData(), &status) == 0
                   ? QString::number(status.st_mode & 07777, 8).toStdString()
                   : std::string("missing");
    };
    // A file made with mode 666 would end as 644 under the first mask and as 600 under the second.
    // Expecting 664 under both means that the mode must not depend on the umask.
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(QStringLiteral("umask %1").arg(mask, 3, 8, QLatin1Char('0')).toStdString());
        SiteFixture site;
        // The umask belongs to the whole process, so it has to be put back for later tests.
        // ErrorOf catches what the action raises, so the line that restores it is still reached.
        const mode_t previous = ::umask(mask);
        const std::string error = ErrorOf([&] {
            SiteDatabase::CreateFile(site.DbPath());
            SiteDatabase db(site.DbPath());
            // Writing a table makes sure that the log files exist when their modes are read.
            db.Execute(QStringLiteral("CREATE TABLE readers (ipaddr TEXT)"));
            // Checked while db is open, because SQLite removes both files when the last connection
            // closes.
            for (const char* suffix : {"", "-wal", "-shm"}) {
                EXPECT_EQ(modeOf(site.DbPath() + QLatin1String(suffix)), "664") << suffix;
            }
        });
        ::umask(previous);
        EXPECT_EQ(error, "(nothing raised)");
    }
}

}  // namespace

namespace {

// The SQL module's connections belong to the thread that opened them; a statement from another
// thread is stopped where it is made, not left to fail or corrupt at random.
TEST(SiteDatabaseThreadDeathTest, AStatementFromAnotherThreadStopsTheProcess) {
    // Without the thread checks nothing would stop the process, and the death expected below would
    // not come.
    if (!shell::kThreadChecks) GTEST_SKIP() << "a release build has no thread checks";
    // In this style the child process runs the test binary afresh instead of going on from a fork,
    // which is the one to use where threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    SiteFixture site;
    site.CreateDatabase();
    SiteDatabase db(site.DbPath());
    // A first statement on the opening thread must work, so that the death below can be put down
    // to the change of thread.
    EXPECT_TRUE(db.HasTable(QStringLiteral("records")));
    // The block runs in a child process, so this one lives on, and the text is looked for in what
    // the child wrote to its error output. The join keeps the child from leaving the block before
    // the other thread has made its statement.
    EXPECT_DEATH(
        {
            std::thread other([&] { db.Select(QStringLiteral("SELECT 1")); });
            other.join();
        },
        "fault: a site database connection used on a thread other than its own");
}

}  // namespace
