#pragma once

#include <QString>
#include <QVariant>
#include <optional>
#include <utility>
#include <vector>

#include "batch/runmetrics.h"

namespace batch {

// What each program does to a reader: LogHarvest downloads its log, CardLoader uploads its
// card list. It decides which counts a visit has and how its summary reads.
enum class Work { Download, Upload };

// How a visit to one reader ended.
enum class VisitEnd {
    Done,         // the reader was served
    Stopped,      // the work ended early at a step, or the reader could not be reached
    Skipped,      // another run of a shared site serves it
    Interrupted,  // the run was stopped while the reader was at work
    NotReached,   // the run ended before this row started
};

// The step of the work at which a visit stopped.
enum class Step {
    Connect,
    Lock,
    SetOptions,
    Capacity,
    Page,
    Clear,
    Block,
    Unlock,
    Storing,
    CardList
};

// Why the visit stopped at that step.
enum class StepFault {
    NoConnection,    // the connection could not be opened: `words` says why
    NoReply,         // three tries went unanswered
    ConnectionLost,  // a reconnect between the tries failed
    ReadingsDiffer,  // the two capacity readings differ
    ReplyTooShort,   // the capacity reply holds no reading
    NotAPage,        // the reply to a page request is no page
    Refused,         // the site refused a record: `words`, ours
    SiteFailed,      // the site failed in a way that ends the run: `words`, ours
    Unreadable,      // the card list cannot be read
    Interrupted,     // the run was stopped (CardLoader names the next block)
};

struct StopReason {
    Step step = Step::Lock;
    int number = 0;  // the page or block
    StepFault fault = StepFault::NoReply;
    QString words;
};

// Something that went wrong after the outcome was settled, told after it.
struct VisitNote {
    enum class Kind {
        UnlockUnanswered,      // the unlock got no reply
        UnlockConnectionLost,  // a reconnect between the unlock's tries failed
        InvalidNotKept,        // the records that do not decode could not be kept: `words`
        SyncFailed,            // the records could not be synced before a clear: `words`
    };
    Kind kind = Kind::UnlockUnanswered;
    QString words;
};

// What became of the reader's log (LogHarvest).
enum class LogFate { Kept, Cleared, Unknown };

struct VisitCounts {
    // LogHarvest
    int stored = 0;
    int duplicates = 0;
    int invalid = 0;
    std::optional<int> reported =
        std::nullopt;  // what the reader said its log held, once it was asked
    int read = 0;
    // CardLoader
    int cards = 0;          // the cards of the list
    int blocks = 0;         // the blocks the list takes
    int blocksWritten = 0;  // the blocks the reader took
};

// How the work on one reader ended, as values: the displays, the history and the metrics make
// their words and numbers from it, each in one place.
struct JobOutcome {
    Work work = Work::Download;
    // A visit ends stopped unless its work says it was done (Finish).
    VisitEnd end = VisitEnd::Stopped;
    // How the lines name the reader: its host, or HOST:PORT. Empty when the row could not even
    // be read: then there is no summary, only the error.
    QString reader;
    std::optional<StopReason> stop;
    LogFate fate = LogFate::Kept;
    std::vector<VisitNote> notes;
    // The reader was locked and no unlock was answered.
    bool leftLocked = false;
    VisitCounts counts;
    // The database's or the driver's own words about what the summary tells in ours, for a
    // line of their own after it; empty when there are none.
    QString detail;
    // An error that ends the whole run: a row that does not convert, a card list that cannot
    // be read, a failing duplicate look-up. The summary, when there is one, comes first.
    std::optional<QString> runError;
    // The runError is the row's own (a value that does not convert), met before the reader
    // was contacted: it tells nothing about the readers at work.
    bool rowFault = false;

    bool Served() const { return end == VisitEnd::Done; }
    bool HasSummary() const { return !reader.isEmpty(); }

    // The work ended early, for `reason`; an interruption ends the visit as one.
    void StopAt(StopReason reason, LogFate logFate = LogFate::Kept);
    // The work ran to its end.
    void Finish(LogFate logFate);
    void Note(VisitNote::Kind kind, const QString& words = {});
    // The database's or the driver's words of the reason or of a note.
    void AddDetail(const QString& words);
};

// --- the words, made here alone

// The word a summary line begins with: "done", "stopped" (an interruption too) or "skipped".
const char* SummaryWord(const JobOutcome& outcome);
// Everything after the reader's name: "300 stored, 2 duplicates, 1 invalid, log cleared",
// "no reply to page 12, log kept, reader left locked", "25 cards in 3 blocks".
QString SummaryMessage(const JobOutcome& outcome);
// "HOST: MESSAGE", the summary line after its word.
QString SummaryText(const JobOutcome& outcome);
// How a step failed: "no reply to STEP", or "no connection at STEP" when a reconnect between
// the tries failed.
QString FailedStepText(const QString& step, bool connectionLost);

// What the run history keeps of a visit.
struct HistoryVisit {
    QString outcome;  // done, stopped, skipped, interrupted, not reached
    QString message;  // the summary message, or the error a row met before its reader
    // The program's counts by their reader_visits column; the columns it does not name stay
    // Null.
    std::vector<std::pair<QString, QVariant>> counts;
};
HistoryVisit HistoryOf(const JobOutcome& outcome);

// A run's totals of one program, as its total line ends: "3456 stored, 12 duplicates, 3
// invalid", "1200 cards, 101 blocks".
struct RunTotals {
    VisitCounts counts;
    void Add(const JobOutcome& outcome);
};
QString TotalsText(Work work, const RunTotals& totals);

// The program's gauges of a reader in the metrics file.
std::vector<ReaderGauge> GaugesOf(const JobOutcome& outcome);

}  // namespace batch
