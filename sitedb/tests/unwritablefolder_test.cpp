// The reading commands run by a user who may read the site folder but not write it (an
// administrator outside the site's group), on a file in write-ahead-log mode as every run
// leaves it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <memory>

#include "site/sitedatabase.h"
#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"
#include "sitedb_run.h"

namespace {

using sitedb::testing::Engine;
using sitedb::testing::TestSite;
using sitedb::testing::ToolRun;

// The user the commands run as: the unprivileged user nobody (uid and gid 65534, no other
// groups) where the tests run as root, whom no file mode stops; otherwise this user, with the
// folder's write bits taken away. Either way the folder is one this user may enter and read.
class OutsideTheGroup {
  public:
    explicit OutsideTheGroup(const TestSite& site) : folder_(QFile::encodeName(site.Dir())) {
        if (::geteuid() == 0) {
            setpriv_ = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (setpriv_.isEmpty()) {
                trouble_ = "setpriv (util-linux) is not installed: cannot run as another user";
                return;
            }
            // Root's folder and file: nobody may read both and write neither.
            ready_ = ::chmod(folder_.constData(), 0755) == 0;
            why_ = QStringLiteral("read-only (permission denied)");
        } else {
            ready_ = ::chmod(folder_.constData(), 0555) == 0;
            why_ = QStringLiteral("read-only (its directory: permission denied)");
        }
        if (!ready_) trouble_ = "cannot change the mode of " + folder_.toStdString();
    }
    ~OutsideTheGroup() { ::chmod(folder_.constData(), 0700); }

    bool Ready() const { return ready_; }
    const std::string& Trouble() const { return trouble_; }
    // What `sitedb check` says of the site for this user.
    const QString& WhyReadOnly() const { return why_; }

    ToolRun Run(const TestSite& site, const QStringList& arguments) const {
        const QString sitedb = QDir(QCoreApplication::applicationDirPath()).filePath("sitedb");
        QProcess process;
        if (setpriv_.isEmpty()) {
            process.setProgram(sitedb);
            process.setArguments(arguments);
        } else {
            process.setProgram(setpriv_);
            process.setArguments(
                QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", sitedb} +
                arguments);
        }
        process.setWorkingDirectory(site.Dir());
        process.setStandardInputFile(QProcess::nullDevice());
        process.start();
        ToolRun run;
        if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
            process.kill();
            process.waitForFinished();
            return run;
        }
        run.exitCode = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

  private:
    QByteArray folder_;
    QString setpriv_;
    bool ready_ = false;
    std::string trouble_;
    QString why_;
};

const QList<QStringList> kReadingCommands = {{"status"}, {"records"}, {"runs"}, {"check"}};

// A site with a reader, its card, a record and a run, in write-ahead-log mode.
void MakeSite(const TestSite& site) {
    site.Init();
    site.AddReader({"127.0.0.1", "4370"});
    site.AddAccess("127.0.0.1", 1001, "Ann");
    site.AddRecord({"2024-05-01 08:00:00", 1001, "127.0.0.1", 1});
    site.Execute(
        "INSERT INTO runs (program, host, pid, started, ended, status, readers, done, stopped, "
        "skipped) VALUES ('LogHarvest', 'site-pc', 4711, '2024-05-01 09:00:00', "
        "'2024-05-01 09:00:05', 0, 1, 1, 0, 0)");
    const site::SiteDatabase writeAheadLog(site.Location());
}

// Each reading command shows what it shows a user who may write the folder; check adds that
// the programs would refuse the site for this user.
TEST(SitedbUnwritableFolder, ReadingCommandsReadTheSite) {
    struct Case {
        const char* name;
        bool writerAtWork;  // a writer holds the site, its last record in its log alone
    };
    for (const Case c :
         {Case{"no log beside the file", false}, Case{"a writer at work beside it", true}}) {
        SCOPED_TRACE(c.name);
        TestSite site(Engine::SQLite);
        MakeSite(site);
        std::unique_ptr<site::SiteDatabase> writer;
        if (c.writerAtWork) {
            writer = std::make_unique<site::SiteDatabase>(site.Location());
            writer->Execute(
                QStringLiteral("INSERT INTO records (RECTIME, CARDNO, READER, MODE) "
                               "VALUES ('2024-05-02 08:00:00', 1001, '127.0.0.1', 1)"));
        }
        const OutsideTheGroup user(site);
        if (!user.Ready()) GTEST_SKIP() << user.Trouble();
        for (const QStringList& command : kReadingCommands) {
            SCOPED_TRACE(command.join(' ').toStdString());
            const ToolRun member = site.Run(command);
            const ToolRun outsider = user.Run(site, command);
            EXPECT_EQ(outsider.ErrLines(), QStringList());
            if (command.first() == "check") {
                ASSERT_EQ(member.OutLines(), QStringList{"site ok: 1 reader, 1 card"});
                EXPECT_EQ(outsider.OutLines(),
                          (QStringList{"logs.mdb: " + user.WhyReadOnly() +
                                           ": both programs and readerwatch --store refuse the "
                                           "site",
                                       "1 problem"}));
                EXPECT_EQ(outsider.exitCode, 1);
                continue;
            }
            EXPECT_EQ(outsider.exitCode, 0);
            EXPECT_EQ(outsider.out, member.out);
        }
        if (c.writerAtWork) {
            EXPECT_TRUE(user.Run(site, {"records"}).out.contains("2024-05-02 08:00:00"));
        }
    }
}

// A log whose shared memory is gone cannot be read without making it anew: each command says
// so in one line, naming the folder and what to do, and changes nothing.
TEST(SitedbUnwritableFolder, LogWithoutSharedMemoryIsToldInOneLine) {
    TestSite site(Engine::SQLite);
    MakeSite(site);
    site::testing::LeaveLogWithoutSharedMemory(
        site.Location(), QStringLiteral("INSERT INTO records (RECTIME, CARDNO, READER, MODE) "
                                        "VALUES ('2024-05-02 08:00:00', 1001, '127.0.0.1', 1)"));
    const OutsideTheGroup user(site);
    if (!user.Ready()) GTEST_SKIP() << user.Trouble();
    const QStringList files = QDir(site.Dir()).entryList(QDir::Files, QDir::Name);
    const QString folder = QDir(site.Dir()).canonicalPath();
    const QString line = QStringLiteral(
                             "sitedb: site database logs.mdb: cannot be read here: its "
                             "write-ahead log logs.mdb-wal, which holds its latest changes, can "
                             "only be read with logs.mdb-shm, which this user may not make in %1 "
                             "(permission denied); run this as a user who may write %1, or have "
                             "one open the site once (sitedb status)")
                             .arg(folder);
    for (const QStringList& command : kReadingCommands) {
        SCOPED_TRACE(command.join(' ').toStdString());
        const ToolRun run = user.Run(site, command);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.ErrLines(), QStringList{line});
        EXPECT_EQ(run.out, QString());
    }
    EXPECT_EQ(QDir(site.Dir()).entryList(QDir::Files, QDir::Name), files);
    // What a member of the group does then: the log is read into the file, and then everyone
    // may read it.
    EXPECT_EQ(site.Run({"status"}).exitCode, 0);
    const ToolRun after = user.Run(site, {"records"});
    EXPECT_EQ(after.exitCode, 0);
    EXPECT_TRUE(after.out.contains("2024-05-02 08:00:00")) << after.out.toStdString();
}

}  // namespace
