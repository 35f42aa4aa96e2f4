#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace readersim::testing {

// Runs the reader simulator as a child process for a test suite.
//
//   SimProcess sim;
//   ASSERT_TRUE(sim.Start({"--readers", "2", "--records", "40"})) << sim.ErrorText();
//   ... point the program under test at sim.Host() and sim.Ports()[k] ...
//   ASSERT_TRUE(sim.Stop());
//   const QJsonObject state = sim.State();   // the whole state the simulator wrote on exit
//   state["readers"].toArray()[0].toObject()["requests"] ...
//
// Start adds `--state-out FILE` (a file in a private temporary directory) to the arguments and
// waits until the simulator has printed one `listening ADDR:PORT` line per reader (the count is
// read from `--readers N`, 1 when absent). Stop sends SIGTERM, waits for the exit and loads the
// state file. Snapshot asks a running simulator to write its state (SIGUSR1) and loads it
// without stopping it. The destructor stops a simulator that is still running.
class SimProcess {
  public:
    static constexpr int kDefaultTimeoutMs = 15000;

    // `program` empty: DefaultProgram().
    explicit SimProcess(QString program = {});
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // The readersim next to the running executable: the QCoreApplication's directory when an
    // application object exists, else the directory of /proc/self/exe.
    static QString DefaultProgram();

    // False when the program does not start, exits early, or does not print every listening
    // line within `timeoutMs`; ErrorText() then says why.
    bool Start(const QStringList& arguments, int timeoutMs = kDefaultTimeoutMs);
    // SIGTERM, wait for the exit, load the state. False when the process does not end in time
    // (it is then killed), ends with a status other than 0, or leaves no readable state file.
    bool Stop(int timeoutMs = kDefaultTimeoutMs);
    // The state of a running simulator, without stopping it. False on time-out or a bad file.
    bool Snapshot(int timeoutMs = kDefaultTimeoutMs);
    // Has every connected reader send its @usr2 messages (SIGUSR2) and waits until the
    // simulator says it has sent them. False on time-out.
    bool SendSignalMessages(int timeoutMs = kDefaultTimeoutMs);
    // Waits until reader k has accepted at least `accepted[k]` connections, for every k (by
    // snapshots). A program's connect succeeds as soon as the system has taken it, before the
    // simulator has; a reader sends its own messages only on a connection it has accepted, so
    // a test waits for this before SendSignalMessages. False on time-out.
    bool WaitForConnections(const std::vector<int>& accepted, int timeoutMs = kDefaultTimeoutMs);
    // Waits for a simulator that ends by itself (--idle-exit), then loads the state as Stop
    // does. False when it is still running after `timeoutMs`.
    bool WaitForExit(int timeoutMs = kDefaultTimeoutMs);

    // Runs in the simulator's process between fork and exec (QProcess::setChildProcessModifier),
    // for a test that puts the simulator in a network namespace of its own. Set before Start.
    void SetChildProcessModifier(std::function<void()> modifier) {
        modifier_ = std::move(modifier);
    }

    bool Running() const;
    // The address part of the listening lines, for example "127.0.0.1".
    QString Host() const { return host_; }
    // Port of reader k, in reader order.
    const std::vector<std::uint16_t>& Ports() const { return ports_; }
    // The state loaded by the last Stop or Snapshot.
    const QJsonObject& State() const { return state_; }
    // Reader k's object of State()["readers"].
    QJsonObject ReaderState(int reader) const;
    QString StateFile() const;
    // Everything the simulator printed so far (the summary comes at exit).
    QString StdOut() const { return QString::fromUtf8(stdout_); }
    QString StdErr() const;
    int ExitCode() const { return exitCode_; }
    const QString& ErrorText() const { return error_; }

  private:
    bool ReadLine(QByteArray& line, int timeoutMs);
    bool LoadState();

    QString program_;
    std::function<void()> modifier_;
    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<QProcess> process_;
    QByteArray stdout_;
    qsizetype consumed_ = 0;
    QString host_;
    std::vector<std::uint16_t> ports_;
    QJsonObject state_;
    int exitCode_ = -1;
    QString error_;
};

}  // namespace readersim::testing
