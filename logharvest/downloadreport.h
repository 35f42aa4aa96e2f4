#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

namespace logharvest {

// What became of one reader, told in one line for unattended runs:
//   done: HOST: N stored, D duplicates, I invalid, log cleared
//   stopped: HOST: no reply to page 12, log kept
// followed by ", NOTE" for anything that went wrong after the outcome was settled (an unlock
// that got no reply, a sync that failed), and ", reader left locked" when it was.
class DownloadReport {
  public:
    enum class LogFate { Kept, Cleared, Unknown };

    explicit DownloadReport(QString host) : host_(std::move(host)) {}

    void CountStored(int count = 1) { stored_ += count; }
    void CountDuplicate(int count = 1) { duplicates_ += count; }
    void CountInvalid() { ++invalid_; }
    // What the reader said its log held, once it was asked, and the records read from it.
    void Reported(int count) { reported_ = count; }
    void CountRead(int count) { read_ += count; }

    // The download ran to its end.
    void Finish(LogFate fate);
    // The download ended early, at the step that `reason` names.
    void Stop(const QString& reason, LogFate fate = LogFate::Kept);
    void AddNote(const QString& note) { notes_ << note; }
    // The database's or the driver's own words about the reason or a note, kept off the
    // summary line for a line of their own.
    void AddDetail(const QString& detail);

    // The reader was locked and no unlock went out to it (or none was answered).
    void LeftLocked() { leftLocked_ = true; }
    void Unlocked() { leftLocked_ = false; }

    bool Stopped() const { return stopped_; }
    int Stored() const { return stored_; }
    int Duplicates() const { return duplicates_; }
    int Invalid() const { return invalid_; }
    const std::optional<int>& ReportedCount() const { return reported_; }
    int Read() const { return read_; }
    bool Cleared() const { return fate_ == LogFate::Cleared; }
    // "done" or "stopped".
    const char* Outcome() const { return stopped_ ? "stopped" : "done"; }
    // Everything after the outcome: "HOST: ...".
    QString Text() const;
    // The details added, on one line; empty when there are none.
    QString Detail() const { return details_.join(QStringLiteral("; ")); }

  private:
    QString host_;
    int stored_ = 0;
    int duplicates_ = 0;
    int invalid_ = 0;
    std::optional<int> reported_;
    int read_ = 0;
    bool stopped_ = false;
    QString reason_;
    LogFate fate_ = LogFate::Kept;
    bool leftLocked_ = false;
    QStringList notes_;
    QStringList details_;
};

}  // namespace logharvest
