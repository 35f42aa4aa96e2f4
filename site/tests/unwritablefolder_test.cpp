// A site file in write-ahead-log mode in a folder that this process may not write, as an
// administrator outside the site's group meets it: every program that only reads opens it as far
// as SQLite can read it safely there, and follows the writers that come meanwhile.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <functional>
#include <memory>

#include "site/sitedatabase.h"
#include "site/testing/read_only_path.h"
#include "site/testing/site_fixture.h"

namespace {

using site::SiteAddress;
using site::SiteDatabase;
using site::SitePurpose;
using site::testing::ReaderRow;
using site::testing::ReadOnlyPath;
using site::testing::SiteFixture;

// The site's file as the programs leave it: in write-ahead-log mode, with one reader, and no
// log beside it once its last connection is closed.
void MakeLoggedSite(const SiteFixture& site) {
    site.CreateDatabase();
    site.AddReader({"10.0.0.1", "4370"});
    const SiteDatabase writer(site.DbPath());
}

void AddReader(SiteDatabase& db, const char* host) {
    db.Execute(QStringLiteral("INSERT INTO readers (ipaddr, ipport) VALUES (?, '4370')"),
               {QString::fromLatin1(host)});
}

int ReaderCount(const SiteDatabase& db) {
    return db.Select(QStringLiteral("SELECT count(*) AS n FROM readers"))
        .Field(QStringLiteral("n"))
        .toInt();
}

QStringList FilesIn(const SiteFixture& site) {
    return QDir(site.Dir()).entryList(QDir::Files, QDir::Name);
}

TEST(UnwritableFolder, FileIsReadAsFarAsItsLogAllows) {
    struct Case {
        const char* name;
        // Makes the files beside the site; may keep a writer open in `writer`.
        std::function<void(const SiteFixture&, std::unique_ptr<SiteDatabase>& writer)> make;
        int readers;  // what a reader reads; 0 when it is refused
    };
    const Case cases[] = {
        {"no log: every commit is in the file", [](const SiteFixture&, auto&) {}, 1},
        {"a writer at work, its log and shared memory beside the file",
         [](const SiteFixture& site, std::unique_ptr<SiteDatabase>& writer) {
             writer = std::make_unique<SiteDatabase>(site.DbPath());
             AddReader(*writer, "10.0.0.2");
         },
         2},
        {"a log left without its shared memory",
         [](const SiteFixture& site, auto&) {
             site::testing::LeaveLogWithoutSharedMemory(
                 site.DbPath(), QStringLiteral("INSERT INTO readers (ipaddr) VALUES ('10.0.0.2')"));
         },
         0},
    };
    for (const Case& c : cases) {
        for (const SitePurpose purpose : {SitePurpose::Read, SitePurpose::ReadOnly}) {
            SCOPED_TRACE(std::string(c.name) +
                         (purpose == SitePurpose::Read ? ", to read" : ", read-only"));
            SiteFixture site;
            MakeLoggedSite(site);
            std::unique_ptr<SiteDatabase> writer;
            c.make(site, writer);
            const QStringList files = FilesIn(site);
            const ReadOnlyPath folder(site.Dir());
            if (!folder.Made()) GTEST_SKIP() << folder.Trouble();
            const SiteAddress address = SiteAddress::File(site.DbPath());
            if (c.readers > 0) {
                const auto db = site::OpenSite(address, purpose);
                EXPECT_EQ(ReaderCount(*db), c.readers);
                try {
                    AddReader(*db, "10.0.0.9");
                    ADD_FAILURE() << "wrote";
                } catch (const site::DatabaseError& error) {
                    EXPECT_STREQ(error.what(),
                                 "Could not add rows to readers: this user may only read the site");
                }
            } else {
                try {
                    site::OpenSite(address, purpose);
                    ADD_FAILURE() << "opened";
                } catch (const site::UnusableSiteError& error) {
                    EXPECT_EQ(error.Trouble(), site::SiteTrouble::ReadOnly);
                    EXPECT_EQ(QString::fromUtf8(error.what()),
                              QStringLiteral(
                                  "cannot be read here: its write-ahead log logs.mdb-wal, which "
                                  "holds its latest changes, can only be read with logs.mdb-shm, "
                                  "which this user may not make in %1 (%2); run this as a user "
                                  "who may write %1, or have one open the site once (sitedb "
                                  "status)")
                                  .arg(QDir(site.Dir()).canonicalPath(), folder.Reason()));
                }
            }
            EXPECT_EQ(FilesIn(site), files);
        }
    }
}

// A writer that comes while the file is read as unchanging: the reader's next statement reads
// the commits in the writer's log.
TEST(UnwritableFolder, ReaderFollowsAWriterThatCameLater) {
    SiteFixture site;
    MakeLoggedSite(site);
    auto folder = std::make_unique<ReadOnlyPath>(site.Dir());
    if (!folder->Made()) GTEST_SKIP() << folder->Trouble();
    const auto reader = site::OpenSite(SiteAddress::File(site.DbPath()), SitePurpose::ReadOnly);
    ASSERT_EQ(ReaderCount(*reader), 1);

    // A member of the site's group, who may write the folder, starts a program.
    folder.reset();
    SiteDatabase writer(site.DbPath());
    AddReader(writer, "10.0.0.2");
    EXPECT_EQ(ReaderCount(*reader), 2);
    AddReader(writer, "10.0.0.3");
    EXPECT_EQ(ReaderCount(*reader), 3);
}

// A writer that comes and goes in the middle of a read, copying its log into the file as the
// last connection does when it closes: the file changed under the read, which is refused
// rather than handed on as if whole. The next read reads the file as it is now.
TEST(UnwritableFolder, FileChangedInTheMiddleOfAReadIsRefused) {
    SiteFixture site;
    MakeLoggedSite(site);
    auto folder = std::make_unique<ReadOnlyPath>(site.Dir());
    if (!folder->Made()) GTEST_SKIP() << folder->Trouble();
    const auto reader = site::OpenSite(SiteAddress::File(site.DbPath()), SitePurpose::Read);

    int rows = 0;
    try {
        reader->SelectEach(QStringLiteral("SELECT ipaddr FROM readers"), {},
                           [&](const QVariantList&) {
                               if (++rows > 1) return;
                               folder.reset();
                               SiteDatabase writer(site.DbPath());
                               AddReader(writer, "10.0.0.2");
                           });
        ADD_FAILURE() << "read to the end without a word";
    } catch (const site::DatabaseError& error) {
        EXPECT_EQ(QString::fromUtf8(error.what()),
                  QStringLiteral("site database %1: changed while it was read (a program that "
                                 "writes it began); try again")
                      .arg(site.DbPath()));
    }
    EXPECT_EQ(ReaderCount(*reader), 2);
}

}  // namespace
