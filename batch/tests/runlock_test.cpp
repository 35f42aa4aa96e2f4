// Overlapping runs on one site: the stand-in program batchprobe, run as processes, against a
// lock on "logs.mdb.lock" held by another run or by the test itself.
#include <gtest/gtest.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <functional>

#include "batch/runlock.h"
#include "batch/testing/qt_printers.h"
#include "batch/testing/site_fixture.h"
#include "fake_reader.h"

namespace {

using batch::SiteRunLock;
using batch::testing::FakeReader;
using batch::testing::RunResult;
using batch::testing::SiteFixture;

const QString kProbe = QStringLiteral("batchprobe");

// Starts the site's program in the background; it is killed when the test ends.
class BackgroundRun {
  public:
    explicit BackgroundRun(const SiteFixture& site) {
        process_.setProgram(site.ProgramPath());
        process_.setWorkingDirectory(site.Dir());
        process_.setProcessEnvironment(SiteFixture::OffscreenEnvironment());
        process_.start();
    }
    ~BackgroundRun() {
        process_.kill();
        process_.waitForFinished();
    }

    QProcess& Process() { return process_; }

    // Serves the test's events until `done` holds or the program has ended.
    bool RunsUntil(const std::function<bool()>& done) {
        while (!done()) {
            if (process_.state() == QProcess::NotRunning) return false;
            QEventLoop pause;
            QTimer::singleShot(50, &pause, &QEventLoop::quit);
            pause.exec();
        }
        return true;
    }

  private:
    QProcess process_;
};

QString BusyLine(const SiteFixture& site, const QString& holder) {
    return QStringLiteral("%1 is in use by %2")
        .arg(QDir::toNativeSeparators(site.DbPath()), holder);
}

TEST(SiteRunLock, SecondRunEndsWithStatusThreeNamingTheFirstUntilTheFirstIsKilled) {
    FakeReader silent(FakeReader::Behaviour::Silent);
    FakeReader answering(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    site.AddReader({"127.0.0.1", silent.PortText()});

    BackgroundRun first(site);
    // The first run connects only once it holds the site.
    ASSERT_TRUE(first.RunsUntil([&] { return silent.Connections() > 0; }));
    site.Execute(QStringLiteral("UPDATE readers SET ipport = ?"), {answering.PortText()});

    const RunResult refused = site.Run();
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_TRUE(refused.Lines("status").isEmpty());
    EXPECT_TRUE(refused.Lines("error").isEmpty());
    const QStringList busy = refused.Lines("busy");
    ASSERT_EQ(busy.size(), 1);
    EXPECT_TRUE(busy[0].startsWith(BusyLine(
        site, QStringLiteral("BatchProbe (pid %1, started ").arg(first.Process().processId()))))
        << busy[0].toStdString();
    EXPECT_EQ(answering.Connections(), 0);

    // A crash releases the site with the process.
    first.Process().kill();
    first.Process().waitForFinished();
    const RunResult after = site.Run();
    ASSERT_TRUE(after.finished);
    EXPECT_EQ(after.exitCode, 0);
    EXPECT_TRUE(after.Lines("busy").isEmpty());
    EXPECT_EQ(answering.Connections(), 1);
}

TEST(SiteRunLock, RunsOneAfterAnotherBothGetTheSite) {
    FakeReader reader(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    site.AddReader({"127.0.0.1", reader.PortText()});
    for (int run = 0; run < 2; ++run) {
        const RunResult result = site.Run();
        ASSERT_TRUE(result.finished);
        EXPECT_EQ(result.exitCode, 0);
    }
    EXPECT_EQ(reader.Connections(), 2);
}

TEST(SiteRunLock, HolderTextComesFromTheLockFile) {
    FakeReader reader(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    site.AddReader({"127.0.0.1", reader.PortText()});
    SiteRunLock held;
    ASSERT_EQ(held.TryAcquire(site.DbPath(), QStringLiteral("CardLoader (pid 1, started today)")),
              SiteRunLock::Outcome::Acquired);

    const RunResult refused = site.Run();
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_EQ(refused.Lines("busy"),
              QStringList{BusyLine(site, QStringLiteral("CardLoader (pid 1, started today)"))});
    EXPECT_EQ(reader.Connections(), 0);

    held.Release();
    const RunResult after = site.Run();
    ASSERT_TRUE(after.finished);
    EXPECT_EQ(after.exitCode, 0);
}

TEST(SiteRunLock, LockFileThatCannotBeOpenedCountsAsAnUnusableSite) {
    FakeReader reader(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    site.AddReader({"127.0.0.1", reader.PortText()});
    ASSERT_TRUE(QDir(site.Dir()).mkdir(QStringLiteral("logs.mdb.lock")));

    const RunResult run = site.Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.Lines("busy").isEmpty());
    EXPECT_EQ(reader.Connections(), 0);
}

TEST(SiteRunLock, MissingDatabaseLeavesNoLockFile) {
    SiteFixture site(kProbe);
    const RunResult run = site.Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(QFile::exists(site.DbPath() + QStringLiteral(".lock")));
}

}  // namespace
