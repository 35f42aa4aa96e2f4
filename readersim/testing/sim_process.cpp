#include "readersim/testing/sim_process.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>
#include <algorithm>
#include <csignal>

namespace readersim::testing {

namespace {

// Accepts both spellings, so {"--readers", "2"} and "--readers=2" each give 2. The first match
// decides, and a "--readers" at the very end has no value and is passed over.
int ReaderCountIn(const QStringList& arguments) {
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--readers") && i + 1 < arguments.size()) {
            return arguments[i + 1].toInt();
        }
        // 10 is the length of "--readers=".
        if (a.startsWith(QLatin1String("--readers="))) return a.mid(10).toInt();
    }
    return 1;
}

}  // namespace

SimProcess::SimProcess(QString program)
    : program_(program.isEmpty() ? DefaultProgram() : std::move(program)) {}

SimProcess::~SimProcess() {
    // Stopping comes first because the members are destroyed after this body: process_ goes before
    // dir_, so the temporary directory is still there while the child writes its state.
    if (Running()) Stop(5000);
}

QString SimProcess::DefaultProgram() {
    QString dir;
    if (QCoreApplication::instance() != nullptr) {
        dir = QCoreApplication::applicationDirPath();
    } else {
        // Without an application object Qt cannot tell the program's directory, so the link to the
        // running executable is resolved instead; this needs Linux's /proc.
        dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        dir = QFileInfo(dir).absolutePath();
    }
    return dir + QStringLiteral("/readersim");
}

bool SimProcess::Running() const {
    return process_ && process_->state() != QProcess::NotRunning;
}

QString SimProcess::StateFile() const {
    return dir_ ? dir_->filePath(QStringLiteral("state.json")) : QString();
}

QString SimProcess::StdErr() const {
    return process_ ? QString::fromUtf8(process_->readAllStandardError()) : QString();
}

QJsonObject SimProcess::ReaderState(int reader) const {
    // Qt returns an undefined value for a missing key or an index out of range, so an unknown
    // reader, or no loaded state, gives an empty object.
    return state_.value(QStringLiteral("readers")).toArray().at(reader).toObject();
}

// Returns the next unread line without its newline. Read text stays in stdout_ for StdOut, and
// only consumed_ moves on, so a line is handed out once.
bool SimProcess::ReadLine(QByteArray& line, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The buffer is searched before the process and the deadline are checked, so lines already
        // received are still delivered after the child has exited or the time is up.
        const qsizetype end = stdout_.indexOf('\n', consumed_);
        if (end >= 0) {
            line = stdout_.mid(consumed_, end - consumed_);
            consumed_ = end + 1;
            return true;
        }
        if (!Running() || deadline.hasExpired()) return false;
        // At least 1 ms, as the deadline can pass between the check above and this call.
        process_->waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
        stdout_ += process_->readAllStandardOutput();
    }
}

bool SimProcess::Start(const QStringList& arguments, int timeoutMs) {
    if (Running()) {
        error_ = QStringLiteral("already running");
        return false;
    }
    dir_ = std::make_unique<QTemporaryDir>();
    process_ = std::make_unique<QProcess>();
    stdout_.clear();
    consumed_ = 0;
    ports_.clear();
    host_.clear();
    state_ = {};
    exitCode_ = -1;
    error_.clear();

    QStringList args = arguments;
    args << QStringLiteral("--state-out") << StateFile();
    if (modifier_) process_->setChildProcessModifier(modifier_);
    process_->start(program_, args);
    if (!process_->waitForStarted(timeoutMs)) {
        error_ = QStringLiteral("cannot start %1: %2").arg(program_, process_->errorString());
        return false;
    }
    const int readers = ReaderCountIn(arguments);
    const QDeadlineTimer deadline(timeoutMs);
    while (static_cast<int>(ports_.size()) < readers) {
        QByteArray line;
        if (!ReadLine(line, static_cast<int>(std::max<qint64>(0, deadline.remainingTime())))) {
            error_ = QStringLiteral("no listening line; stderr: ") + StdErr();
            if (Running()) Stop(2000);
            return false;
        }
        if (!line.startsWith("listening ")) continue;
        const QByteArray where = line.mid(10).trimmed();
        const qsizetype colon = where.lastIndexOf(':');
        host_ = QString::fromUtf8(where.left(colon));
        ports_.push_back(static_cast<std::uint16_t>(where.mid(colon + 1).toUInt()));
    }
    return true;
}

bool SimProcess::Stop(int timeoutMs) {
    if (!process_) {
        error_ = QStringLiteral("not started");
        return false;
    }
    // A process that has already ended skips the signal and goes on to the exit status and state
    // file. WaitForExit relies on this.
    if (Running()) {
        process_->terminate();
        if (!process_->waitForFinished(timeoutMs)) {
            error_ = QStringLiteral("did not stop on SIGTERM; killed");
            process_->kill();
            process_->waitForFinished(2000);
            return false;
        }
    }
    stdout_ += process_->readAllStandardOutput();
    // A crash has no meaningful exit code, so it is reported as -1 and fails the check below like
    // any other nonzero status.
    exitCode_ = process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    if (exitCode_ != 0) {
        error_ = QStringLiteral("exit status %1; stderr: %2").arg(exitCode_).arg(StdErr());
        return false;
    }
    return LoadState();
}

bool SimProcess::WaitForExit(int timeoutMs) {
    if (!process_) {
        error_ = QStringLiteral("not started");
        return false;
    }
    if (Running() && !process_->waitForFinished(timeoutMs)) {
        error_ = QStringLiteral("still running");
        return false;
    }
    return Stop(timeoutMs);
}

bool SimProcess::Snapshot(int timeoutMs) {
    if (!Running()) {
        error_ = QStringLiteral("not running");
        return false;
    }
    ::kill(static_cast<pid_t>(process_->processId()), SIGUSR1);
    QByteArray line;
    const QDeadlineTimer deadline(timeoutMs);
    // The state file may be read only after this line has come; before it, the file could be
    // absent or left from an earlier snapshot. Other unread lines are consumed on the way.
    do {
        if (!ReadLine(line, static_cast<int>(std::max<qint64>(0, deadline.remainingTime())))) {
            error_ = QStringLiteral("no answer to the snapshot request");
            return false;
        }
    } while (line != "state saved");
    return LoadState();
}

bool SimProcess::SendSignalMessages(int timeoutMs) {
    if (!Running()) {
        error_ = QStringLiteral("not running");
        return false;
    }
    ::kill(static_cast<pid_t>(process_->processId()), SIGUSR2);
    QByteArray line;
    const QDeadlineTimer deadline(timeoutMs);
    do {
        if (!ReadLine(line, static_cast<int>(std::max<qint64>(0, deadline.remainingTime())))) {
            error_ = QStringLiteral("no answer to SIGUSR2");
            // Only the start of the line is compared because more text follows it. The state is
            // not loaded here, so the messages show in State() only after a Snapshot or Stop.
            return false;
        }
    } while (!line.startsWith("signal messages sent by "));
    return true;
}

bool SimProcess::WaitForConnections(const std::vector<int>& accepted, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (!Snapshot(static_cast<int>(std::max<qint64>(0, deadline.remainingTime()))))
            return false;
        bool all = true;
        for (std::size_t k = 0; k < accepted.size() && all; ++k) {
            all = ReaderState(static_cast<int>(k))
                      .value(QStringLiteral("connectionsAccepted"))
                      .toInt() >= accepted[k];
        }
        if (all) return true;
        if (deadline.hasExpired()) {
            error_ = QStringLiteral("the readers did not accept the connections in time");
            return false;
        }
        QThread::msleep(20);
    }
}

bool SimProcess::LoadState() {
    QFile file(StateFile());
    if (!file.open(QIODevice::ReadOnly)) {
        error_ = QStringLiteral("no state file ") + StateFile();
        return false;
    }
    QJsonParseError parseError{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &parseError);
    // Covers both text that does not parse and valid JSON whose top level is not an object. On
    // either failure state_ keeps its former content.
    if (!doc.isObject()) {
        error_ = QStringLiteral("bad state file: ") + parseError.errorString();
        return false;
    }
    state_ = doc.object();
    return true;
}

}  // namespace readersim::testing
