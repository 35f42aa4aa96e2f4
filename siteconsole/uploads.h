#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

namespace siteconsole {

class SiteView;

// Starts the programs the console runs as child processes: with an argument list, never
// through a shell.
class ChildStarter {
  public:
    // `status` is the exit status, or -1 for a program that crashed or could not be started;
    // `errors` what it wrote on stderr, or why it did not start.
    using Ended = std::function<void(int status, const QByteArray& errors)>;
    virtual ~ChildStarter() = default;
    // The child's process id; 0 when it could not be started (`ended` is then called later,
    // from the event loop).
    virtual qint64 Start(const QString& program, const QStringList& arguments, Ended ended) = 0;
};

// The real children: QProcess on the event loop of the thread that makes it, the console's.
// Those still running when it goes are stopped as SIGTERM stops them (CardLoader unlocks its
// reader), killed after a few seconds.
std::unique_ptr<ChildStarter> MakeProcessStarter();

// What became of an upload.
struct UploadState {
    qlonglong id = 0;
    QString reader;                  // HOST:PORT
    QString state;                   // running, done, stopped
    QString message;                 // the visit's message; why it did not serve the reader
    std::optional<qlonglong> runId;  // once its run is recorded
};

// The uploads asked for from the console: for each, CardLoader (the program given, beside the
// console) runs with the console's site and the one reader, as a child process. One upload per
// reader at a time; on a site in a file, where one run holds the whole site, one at a time,
// the others waiting in the order asked. When a run ends its outcome is read from the run
// history: its visit to the reader, by the child's process id.
class Uploads {
  public:
    // `site` as cardloader's --db takes it. `oneRunAtATime` for a site in a file.
    Uploads(QString program, QString site, bool oneRunAtATime, ChildStarter& starter,
            SiteView& view);

    // The upload of `reader` that has not ended, if there is one.
    std::optional<qlonglong> RunningFor(const QString& reader) const;
    // Asks for an upload of `reader` (HOST:PORT, a row of readers); its id.
    qlonglong Start(const QString& reader);
    std::optional<UploadState> State(qlonglong id);
    // The last upload asked for `reader`, if any was.
    std::optional<UploadState> LastOf(const QString& reader);

  private:
    struct Upload {
        UploadState state;
        bool started = false;
        qint64 pid = 0;
        QString since;  // when its run began, in the history's time
    };
    void Launch(qlonglong id);
    void Ended(qlonglong id, int status, const QByteArray& errors);
    void LaunchNext();
    bool AnyRunning() const;
    void Forget();

    QString program_;
    QString site_;
    bool oneRunAtATime_;
    ChildStarter& starter_;
    SiteView& view_;
    qlonglong nextId_ = 1;
    std::map<qlonglong, Upload> uploads_;
    std::deque<qlonglong> waiting_;
};

}  // namespace siteconsole
