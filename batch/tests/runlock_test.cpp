// Overlapping runs on one site: the stand-in program batchprobe, run as processes, against a
// lock on "logs.mdb.lock" held by another run or by the test itself; and the lock file as a
// site's user meets it, made by another user or by a umask that withholds the group's rights.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <functional>
#include <string>

#include "site/runlock.h"
#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"
#include "fake_reader.h"

namespace {

using site::SiteRunLock;
using batch::testing::FakeReader;
using site::testing::RunResult;
using site::testing::SiteFixture;

const QString kProbe = QStringLiteral("batchprobe");
const QString kLockProbe = QStringLiteral("runlockprobe");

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

// The lock is the file's, not the name's: a run given another spelling of a held site ends
// busy, naming the file itself, and contacts no reader.
TEST(SiteRunLock, AnotherSpellingOfAHeldSiteIsBusyNamingTheFile) {
    FakeReader reader(FakeReader::Behaviour::Answer);
    SiteFixture site(kProbe);
    site.CreateDatabase();
    site.AddReader({"127.0.0.1", reader.PortText()});
    const QDir dir(site.Dir());
    ASSERT_TRUE(QFile::link(site.DbPath(), dir.filePath(QStringLiteral("link.mdb"))));
    ASSERT_TRUE(dir.mkdir(QStringLiteral("sub")));
    ASSERT_TRUE(QFile::link(site.Dir(), dir.filePath(QStringLiteral("folder"))));
    SiteRunLock held;
    ASSERT_EQ(held.TryAcquire(site.DbPath(), QStringLiteral("LogHarvest (pid 1)")),
              SiteRunLock::Outcome::Acquired);

    for (const char* spelling : {"link.mdb", "sub/../logs.mdb", "folder/logs.mdb"}) {
        SCOPED_TRACE(spelling);
        const RunResult refused = site.Run({QStringLiteral("--db"), QString::fromLatin1(spelling)});
        ASSERT_TRUE(refused.finished);
        EXPECT_EQ(refused.exitCode, 3) << refused.stderrLines.join('\n').toStdString();
        EXPECT_EQ(refused.Lines("busy"),
                  QStringList{BusyLine(site, QStringLiteral("LogHarvest (pid 1)"))});
    }
    EXPECT_EQ(reader.Connections(), 0);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("link.mdb.lock"))));

    // The watch's lock beside the site is named the same way.
    SiteRunLock watch;
    ASSERT_EQ(watch.TryAcquire(site.DbPath(), QStringLiteral("readerwatch (pid 2)"),
                               QStringLiteral(".watch.lock")),
              SiteRunLock::Outcome::Acquired);
    SiteRunLock secondWatch;
    EXPECT_EQ(secondWatch.TryAcquire(dir.filePath(QStringLiteral("link.mdb")),
                                     QStringLiteral("readerwatch (pid 3)"),
                                     QStringLiteral(".watch.lock")),
              SiteRunLock::Outcome::HeldElsewhere);
    EXPECT_EQ(secondWatch.HeldBy(), QStringLiteral("readerwatch (pid 2)"));
    EXPECT_EQ(secondWatch.LockedPath(), site.DbPath());

    held.Release();
    const RunResult after = site.Run({QStringLiteral("--db"), QStringLiteral("link.mdb")});
    ASSERT_TRUE(after.finished);
    EXPECT_EQ(after.exitCode, 0) << after.stderrLines.join('\n').toStdString();
    EXPECT_EQ(reader.Connections(), 1);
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

// --- The lock file and the site's users

QString LockPath(const SiteFixture& site) {
    return site.DbPath() + QStringLiteral(".lock");
}

// Mode bits (in octal, as ls -l and chmod show them) and owner of a file; mode "missing"
// when there is no file.
struct FileMode {
    std::string mode = "missing";
    uid_t owner = 0;
};

FileMode Stat(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) return {};
    return {QString::number(status.st_mode & 07777, 8).toStdString(), status.st_uid};
}

void WriteFile(const QString& path, const QByteArray& bytes, mode_t mode) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// runlockprobe run as the unprivileged user nobody (uid and gid 65534, no other groups). The
// tests run as root, whom no file mode stops, so only another user shows what a site's user
// meets. The probe sits in the site folder, which nobody may enter but not write.
class NobodysLockProbe {
  public:
    NobodysLockProbe(const SiteFixture& site, const QString& holder) {
        process_.setProgram(QStringLiteral("setpriv"));
        process_.setArguments({QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                               QStringLiteral("--clear-groups"), site.ProgramPath(), site.DbPath(),
                               holder});
        process_.start();
    }
    ~NobodysLockProbe() { Finish(); }

    // The probe's line: "acquired", "held: TEXT" or "unavailable: TEXT". When the probe could
    // not be run as nobody, the test fails here saying why.
    std::string Outcome() {
        // A limit only, so that a broken probe ends the test.
        while (!process_.canReadLine() && process_.waitForReadyRead(30000)) {
        }
        if (process_.canReadLine()) return process_.readLine().trimmed().toStdString();
        const QString startError = process_.error() == QProcess::FailedToStart
                                       ? process_.errorString() + QStringLiteral("; ")
                                       : QString();
        ADD_FAILURE() << "cannot run runlockprobe as the user nobody with setpriv (this test needs "
                         "root and util-linux's setpriv): "
                      << startError.toStdString() << "stderr: "
                      << process_.readAllStandardError().toStdString();
        return {};
    }

    // Lets go of the lock and waits for the end: the probe's exit status, -1 when it did not
    // end normally.
    int Finish() {
        if (finished_) return exitCode_;
        finished_ = true;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(30000)) process_.kill();
        process_.waitForFinished();
        const bool endedNormally = process_.error() != QProcess::FailedToStart &&
                                   process_.exitStatus() == QProcess::NormalExit;
        exitCode_ = endedNormally ? process_.exitCode() : -1;
        return exitCode_;
    }

  private:
    QProcess process_;
    bool finished_ = false;
    int exitCode_ = -1;
};

// A site folder that nobody may enter and read but not write, holding the probe.
void OpenToNobody(const SiteFixture& site) {
    ASSERT_EQ(::chmod(QFile::encodeName(site.Dir()).constData(), 0755), 0);
}

TEST(SiteRunLock, LockFileLeftByRootIsTakenReadOnlyBySiteUser) {
    SiteFixture site(kLockProbe);
    OpenToNobody(site);
    // What a run by hand as root leaves behind with the umask of 022.
    const std::string rootsRun = "LogHarvest (pid 4711, started 2024-05-01 09:00:00)";
    WriteFile(LockPath(site), QByteArray::fromStdString(rootsRun + '\n'), 0644);

    NobodysLockProbe first(site, QStringLiteral("CardLoader (pid 2, started today)"));
    ASSERT_EQ(first.Outcome(), "acquired");

    // Held by the read-only descriptor, against root and against the site's user alike; the
    // holder text could not be written, so root's run is still named.
    SiteRunLock asRoot;
    EXPECT_EQ(asRoot.TryAcquire(site.DbPath(), QStringLiteral("LogHarvest (pid 3)")),
              SiteRunLock::Outcome::HeldElsewhere);
    EXPECT_EQ(asRoot.HeldBy().toStdString(), rootsRun);
    NobodysLockProbe second(site, QStringLiteral("CardLoader (pid 4, started today)"));
    EXPECT_EQ(second.Outcome(), "held: " + rootsRun);
    EXPECT_EQ(second.Finish(), 3);

    EXPECT_EQ(first.Finish(), 0);
    EXPECT_EQ(asRoot.TryAcquire(site.DbPath(), QStringLiteral("LogHarvest (pid 3)")),
              SiteRunLock::Outcome::Acquired);
    asRoot.Release();
    const FileMode left = Stat(LockPath(site));
    EXPECT_EQ(left.mode, "644");
    EXPECT_EQ(left.owner, uid_t{0});
}

TEST(SiteRunLock, SiteUserWhoCannotOpenTheLockFileIsToldWhichFile) {
    struct Case {
        const char* name;
        bool lockFileExists;
        mode_t mode;
    };
    const Case cases[] = {
        {"no lock file, and a folder the user may not write", false, 0},
        {"a lock file the user may not read", true, 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteFixture site(kLockProbe);
        OpenToNobody(site);
        if (c.lockFileExists) WriteFile(LockPath(site), "LogHarvest (pid 1)\n", c.mode);

        NobodysLockProbe probe(site, QStringLiteral("CardLoader (pid 2)"));
        EXPECT_EQ(probe.Outcome(),
                  "unavailable: cannot open " + LockPath(site).toStdString() + ": Permission denied");
        EXPECT_EQ(probe.Finish(), 1);
        EXPECT_EQ(QFile::exists(LockPath(site)), c.lockFileExists);
    }
}

TEST(SiteRunLock, NewLockFileIsGroupWritableWhateverTheUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE(QStringLiteral("umask %1").arg(mask, 3, 8, QLatin1Char('0')).toStdString());
        SiteFixture site;
        const mode_t previous = ::umask(mask);
        SiteRunLock lock;
        const SiteRunLock::Outcome outcome = lock.TryAcquire(site.DbPath(), QStringLiteral("x"));
        ::umask(previous);
        ASSERT_EQ(outcome, SiteRunLock::Outcome::Acquired);
        EXPECT_EQ(Stat(LockPath(site)).mode, "664");
        EXPECT_EQ(ReadFile(LockPath(site)), QByteArray("x\n"));
    }
}

// Something else in the lock file's place is refused by name, and a symbolic link is never
// followed: a run as root would otherwise truncate whatever file the link points to.
TEST(SiteRunLock, LockPathThatIsNoPlainFileIsRefusedByName) {
    struct Case {
        const char* name;
        std::function<void(const QString& lockPath, const QString& otherFile)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"a directory",
         [](const QString& lockPath, const QString&) { ASSERT_TRUE(QDir().mkdir(lockPath)); },
         "Is a directory"},
        {"a symbolic link to another file",
         [](const QString& lockPath, const QString& otherFile) {
             ASSERT_TRUE(QFile::link(otherFile, lockPath));
         },
         "Too many levels of symbolic links"},
        {"a FIFO",
         [](const QString& lockPath, const QString&) {
             ASSERT_EQ(::mkfifo(QFile::encodeName(lockPath).constData(), 0664), 0);
         },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SiteFixture site;
        const QString otherFile = QDir(site.Dir()).filePath(QStringLiteral("other"));
        WriteFile(otherFile, "keep me\n", 0644);
        c.make(LockPath(site), otherFile);

        SiteRunLock lock;
        EXPECT_EQ(lock.TryAcquire(site.DbPath(), QStringLiteral("LogHarvest (pid 1)")),
                  SiteRunLock::Outcome::Unavailable);
        EXPECT_EQ(lock.HeldBy().toStdString(),
                  "cannot open " + LockPath(site).toStdString() + ": " + c.reason);
        EXPECT_FALSE(lock.Held());
        EXPECT_EQ(ReadFile(otherFile), QByteArray("keep me\n"));
    }
}

}  // namespace
