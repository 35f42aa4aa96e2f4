#include "uploads.h"

#include <QDateTime>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <utility>
#include <vector>

#include "site/sitedatabase.h"
#include "siteconsole/siteview.h"

namespace siteconsole {

namespace {

// How many ended uploads are remembered for their askers.
constexpr std::size_t kEndedKept = 1000;
// How long a run stopped by SIGTERM may take to unlock its reader before it is killed.
constexpr int kStopWaitMs = 6000;

class ProcessStarter final : public ChildStarter {
  public:
    ~ProcessStarter() override {
        for (const QPointer<QProcess>& process : processes_) {
            if (!process) continue;
            QObject::disconnect(process, nullptr, nullptr, nullptr);
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                if (!process->waitForFinished(kStopWaitMs)) {
                    process->kill();
                    process->waitForFinished(1000);
                }
            }
            delete process;
        }
    }

    qint64 Start(const QString& program, const QStringList& arguments, Ended ended) override {
        std::erase_if(processes_, [](const QPointer<QProcess>& process) { return !process; });
        auto* process = new QProcess;
        processes_.emplace_back(process);
        // The run reports in lines, never in a window, whatever screen the console has.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        process->setProcessEnvironment(environment);
        process->setStandardInputFile(QProcess::nullDevice());
        process->setStandardOutputFile(QProcess::nullDevice());
        auto errors = std::make_shared<QByteArray>();
        QObject::connect(process, &QProcess::readyReadStandardError, process, [process, errors] {
            *errors += process->readAllStandardError();
            // Only the last lines tell why a run ended.
            if (errors->size() > 64 * 1024) errors->remove(0, errors->size() - 16 * 1024);
        });
        QObject::connect(process, &QProcess::finished, process,
                         [process, errors, ended](int code, QProcess::ExitStatus status) {
                             *errors += process->readAllStandardError();
                             process->deleteLater();
                             ended(status == QProcess::NormalExit ? code : -1, *errors);
                         });
        QObject::connect(process, &QProcess::errorOccurred, process,
                         [process, ended](QProcess::ProcessError error) {
                             if (error != QProcess::FailedToStart) return;
                             process->deleteLater();
                             ended(-1, "could not be started: " + process->errorString().toUtf8());
                         });
        process->start(program, arguments);
        return process->processId();
    }

  private:
    std::vector<QPointer<QProcess>> processes_;
};

QString HostOf(const QString& reader) {
    return reader.left(reader.lastIndexOf(QLatin1Char(':')));
}

QString PortOf(const QString& reader) {
    return reader.mid(reader.lastIndexOf(QLatin1Char(':')) + 1);
}

// The last line that says something.
QString LastLine(const QByteArray& text) {
    const QList<QByteArray> lines = text.trimmed().split('\n');
    return lines.isEmpty() ? QString() : QString::fromUtf8(lines.last().trimmed());
}

// What the run's summary line said of the reader ("done: HOST: 2 cards in 1 block"), for a
// site that keeps no history: the text after the host.
QString SummaryOf(const QByteArray& text) {
    QString said;
    for (const QByteArray& line : text.split('\n')) {
        const QString shown = QString::fromUtf8(line.trimmed());
        if (!shown.startsWith(QLatin1String("done: ")) &&
            !shown.startsWith(QLatin1String("stopped: "))) {
            continue;
        }
        const qsizetype host = shown.indexOf(QLatin1String(": "));
        const qsizetype after = shown.indexOf(QLatin1String(": "), host + 2);
        said = after < 0 ? shown : shown.mid(after + 2);
    }
    return said;
}

}  // namespace

std::unique_ptr<ChildStarter> MakeProcessStarter() {
    return std::make_unique<ProcessStarter>();
}

Uploads::Uploads(QString program, QString site, bool oneRunAtATime, ChildStarter& starter,
                 SiteView& view)
    : program_(std::move(program)),
      site_(std::move(site)),
      oneRunAtATime_(oneRunAtATime),
      starter_(starter),
      view_(view) {}

std::optional<qlonglong> Uploads::RunningFor(const QString& reader) const {
    for (const auto& [id, upload] : uploads_) {
        if (upload.state.reader == reader && upload.state.state == QLatin1String("running")) {
            return id;
        }
    }
    return std::nullopt;
}

bool Uploads::AnyRunning() const {
    for (const auto& [id, upload] : uploads_) {
        if (upload.started && upload.state.state == QLatin1String("running")) return true;
    }
    return false;
}

qlonglong Uploads::Start(const QString& reader) {
    const qlonglong id = nextId_++;
    Upload& upload = uploads_[id];
    upload.state = {id, reader, QStringLiteral("running"), {}, std::nullopt};
    Forget();
    if (oneRunAtATime_ && AnyRunning()) {
        upload.state.message = QStringLiteral("waiting for the upload before it to end");
        waiting_.push_back(id);
        return id;
    }
    Launch(id);
    return id;
}

void Uploads::Launch(qlonglong id) {
    Upload& upload = uploads_.at(id);
    upload.started = true;
    upload.state.message.clear();
    upload.since = SiteTime(QDateTime::currentDateTime());
    upload.pid = starter_.Start(
        program_,
        {QStringLiteral("--db"), site_, QStringLiteral("--reader"), upload.state.reader,
         QStringLiteral("--quiet")},
        [this, id](int status, const QByteArray& errors) { Ended(id, status, errors); });
}

void Uploads::Ended(qlonglong id, int status, const QByteArray& errors) {
    const auto found = uploads_.find(id);
    if (found == uploads_.end()) return;
    Upload& upload = found->second;
    UploadOutcome outcome;
    bool read = true;
    bool history = true;
    try {
        history = view_.HistoryKept();
        if (upload.pid > 0) {
            outcome = view_.UploadOutcomeOf(upload.pid, upload.since, HostOf(upload.state.reader),
                                            PortOf(upload.state.reader));
        }
    } catch (const site::DatabaseError&) {
        read = false;
    }
    upload.state.runId = outcome.runId;
    upload.state.state = outcome.outcome == QLatin1String("done") ? QStringLiteral("done")
                                                                  : QStringLiteral("stopped");
    if (outcome.runId && !outcome.outcome.isEmpty()) {
        upload.state.message = outcome.message;
    } else if (read && !history && !SummaryOf(errors).isEmpty()) {
        // A site without the run history: a run that ends with 0 served its one reader, and
        // its summary line tells how.
        if (status == 0) upload.state.state = QStringLiteral("done");
        upload.state.message = SummaryOf(errors);
    } else if (!read) {
        upload.state.message = QStringLiteral("the run history cannot be read now");
    } else if (const QString line = LastLine(errors); !line.isEmpty()) {
        // A run that never came to the reader: the site busy or unusable, say.
        upload.state.message = line;
    } else {
        upload.state.message = status < 0
                                   ? QStringLiteral("cardloader ended without a word")
                                   : QStringLiteral("cardloader ended with status %1").arg(status);
    }
    LaunchNext();
}

void Uploads::LaunchNext() {
    while (!waiting_.empty() && !(oneRunAtATime_ && AnyRunning())) {
        const qlonglong next = waiting_.front();
        waiting_.pop_front();
        if (uploads_.contains(next)) Launch(next);
    }
}

std::optional<UploadState> Uploads::State(qlonglong id) {
    const auto found = uploads_.find(id);
    if (found == uploads_.end()) return std::nullopt;
    Upload& upload = found->second;
    if (upload.started && upload.pid > 0 && !upload.state.runId &&
        upload.state.state == QLatin1String("running")) {
        try {
            upload.state.runId =
                view_
                    .UploadOutcomeOf(upload.pid, upload.since, HostOf(upload.state.reader),
                                     PortOf(upload.state.reader))
                    .runId;
        } catch (const site::DatabaseError&) {
            // Asked again later.
        }
    }
    return upload.state;
}

std::optional<UploadState> Uploads::LastOf(const QString& reader) {
    for (auto upload = uploads_.rbegin(); upload != uploads_.rend(); ++upload) {
        if (upload->second.state.reader == reader) return State(upload->first);
    }
    return std::nullopt;
}

void Uploads::Forget() {
    std::size_t ended = 0;
    for (const auto& [id, upload] : uploads_) {
        if (upload.state.state != QLatin1String("running")) ++ended;
    }
    for (auto upload = uploads_.begin(); upload != uploads_.end() && ended > kEndedKept;) {
        if (upload->second.state.state == QLatin1String("running")) {
            ++upload;
            continue;
        }
        upload = uploads_.erase(upload);
        --ended;
    }
}

}  // namespace siteconsole
