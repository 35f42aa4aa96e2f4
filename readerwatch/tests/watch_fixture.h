#pragma once

#include <gtest/gtest.h>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <memory>
#include <vector>

#include "site/testing/event_loop.h"
#include "site/testing/site_fixture.h"
#include "readersim/testing/sim_process.h"

namespace readerwatch::testing {

using site::testing::RunFor;
using site::testing::RunUntil;

// An event line as a JSON object; an empty object for a line that is not one.
QJsonObject ParseLine(const QString& line);
// The line with its "received" value replaced by "T", for comparing whole lines.
QString WithoutReceived(const QString& line);

// readerwatch running as a process in a site folder, its stdout read line by line as it comes.
class WatchProcess {
  public:
    explicit WatchProcess(const site::testing::SiteFixture& site) : site_(site) {}
    ~WatchProcess();

    void Start(const QStringList& arguments,
               const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    // Waits until some line satisfies `match` (lines read before count too, from `from` on);
    // gives the index of that line, or -1 after `maxMs`.
    int WaitForLine(const std::function<bool(const QJsonObject&)>& match, int maxMs = 15000,
                    int from = 0);
    // Sends SIGTERM and waits for the end; false when it does not end within `maxMs`.
    bool Terminate(int maxMs = 5000);
    // Waits for an end that comes by itself.
    bool WaitForExit(int maxMs = 5000);
    // SIGKILL, as a host that dies: the process leaves nothing behind in order.
    bool Kill(int maxMs = 5000);

    const QStringList& Lines() {
        Read();
        return lines_;
    }
    std::vector<QJsonObject> Events();
    QString StdErr() const { return QString::fromLocal8Bit(stderr_); }
    int ExitCode() const { return exitCode_; }
    // Its process id, while it runs and after.
    qint64 Pid() const { return pid_; }
    bool CrashedOrKilled() const { return crashed_; }

  private:
    void Read();

    const site::testing::SiteFixture& site_;
    std::unique_ptr<QProcess> process_;
    QByteArray pending_;
    QByteArray stderr_;
    QStringList lines_;
    int exitCode_ = -1;
    bool crashed_ = false;
    qint64 pid_ = 0;
};

// Matches an event of `kind` ("card", "connected"...) from `reader`; any reader when empty.
std::function<bool(const QJsonObject&)> Is(const QString& kind, const QString& reader = {});

// A site with a copy of readerwatch beside its logs.mdb, and a reader simulator.
class WatchTest : public ::testing::Test {
  protected:
    explicit WatchTest(site::testing::SiteEngine engine = site::testing::SiteEngine::SQLite);

    void StartSim(const QStringList& arguments);
    // "HOST:PORT" of simulated reader k.
    QString Reader(int k) const;
    // A site database whose readers table lists these readers.
    void CreateSite(const QStringList& readers) const;
    // The rows of events in the order they were added, each column as text (Null as "null"),
    // on either engine; `withWatch` adds the watch's host and pid.
    std::vector<QStringList> EventRows(bool withWatch = false) const;

    site::testing::SiteFixture site;
    readersim::testing::SimProcess sim;
    WatchProcess watch{site};
};

// The same on each engine: the site a file, or a database on the test run's server.
class WatchOnEngines : public ::testing::WithParamInterface<site::testing::SiteEngine>,
                       public WatchTest {
  protected:
    WatchOnEngines() : WatchTest(GetParam()) {}
};

}  // namespace readerwatch::testing
