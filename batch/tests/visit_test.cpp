// The words of a visit's end, made in one place from its values: the summary line of each
// shape both programs end a reader with, what the history keeps of it, and the totals.
#include "batch/visit.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace batch {
namespace {

// Each row's `make` is applied to a default outcome, which is a stopped download with its log kept
// and no stop reason, so a row sets only what differs from that.
struct SummaryCase {
    const char* name;
    Work work;
    std::function<void(JobOutcome&)> make;
    // The whole printed line: word, reader and message. The test cuts it after its first ": " to
    // get the history's text, so the leading word must not hold a colon followed by a space.
    const char* line;
    const char* history;  // the history's outcome word
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SummaryCase. A failing case then shows its name instead of the raw bytes of the struct.
void PrintTo(const SummaryCase& c, std::ostream* out) {
    *out << c.name;
}

// The number comes after the fault here so that it can be left out; the braces put the values back
// in the order StopReason declares them: step, number, fault, words.
StopReason At(Step step, StepFault fault, int number = 0, const char* words = "") {
    return {step, number, fault, QString::fromUtf8(words)};
}

const SummaryCase kSummaries[] = {
    {"HarvestDone", Work::Download,
     [](JobOutcome& o) {
         // Designated initializers must follow the order in which VisitCounts declares its fields;
         // those left out keep their defaults, zero or no value.
         o.counts = {.stored = 300, .duplicates = 2, .invalid = 1};
         o.Finish(LogFate::Cleared);
     },
     "done: R: 300 stored, 2 duplicates, 1 invalid, log cleared", "done"},
    {"HarvestDoneUnlockUnansweredAndSyncFailed", Work::Download,
     [](JobOutcome& o) {
         o.Finish(LogFate::Kept);
         // Notes are told in the order they were added, after the log's fate. The lock state
         // closes the line whenever it is set, here after two notes.
         o.Note(VisitNote::Kind::SyncFailed, "disk full");
         o.Note(VisitNote::Kind::UnlockUnanswered);
         o.leftLocked = true;
     },
     "done: R: 0 stored, 0 duplicates, 0 invalid, log kept, sync failed: disk full, no reply to "
     "unlock, reader left locked",
     "done"},
    {"HarvestNotConnected", Work::Download,
     [](JobOutcome& o) {
         // The words of a NoConnection fault go in parentheses; the faults NoReply and
         // ConnectionLost do not show words.
         o.StopAt(At(Step::Connect, StepFault::NoConnection, 0, "connection refused"));
     },
     "stopped: R: no connection (connection refused), log kept", "stopped"},
    {"HarvestPageUnanswered", Work::Download,
     [](JobOutcome& o) {
         // The number is shown because Page is one of the two steps that carry one; the same fault
         // at Clear reads without it.
         o.StopAt(At(Step::Page, StepFault::NoReply, 12));
         o.leftLocked = true;
     },
     "stopped: R: no reply to page 12, log kept, reader left locked", "stopped"},
    {"HarvestReconnectFailedAtOptions", Work::Download,
     [](JobOutcome& o) {
         // The same step with NoReply would read "no reply to set options"; the fault picks the
         // phrase and the step only fills it in.
         o.StopAt(At(Step::SetOptions, StepFault::ConnectionLost));
         o.leftLocked = true;
     },
     "stopped: R: no connection at set options, log kept, reader left locked", "stopped"},
    {"HarvestReadingsDiffer", Work::Download,
     [](JobOutcome& o) { o.StopAt(At(Step::Capacity, StepFault::ReadingsDiffer)); },
     "stopped: R: capacity readings differ, log kept", "stopped"},
    {"HarvestClearUnanswered", Work::Download,
     [](JobOutcome& o) {
         // The fate has to be passed here: StopAt falls back to Kept, and the line would then
         // claim "log kept" although the reader may have cleared it.
         o.StopAt(At(Step::Clear, StepFault::NoReply), LogFate::Unknown);
         o.leftLocked = true;
     },
     "stopped: R: no reply to clear, log state unknown, reader left locked", "stopped"},
    {"HarvestStoringRefused", Work::Download,
     [](JobOutcome& o) {
         o.StopAt(At(Step::Storing, StepFault::Refused, 0, "the site database refused card 7"));
         o.leftLocked = true;
     },
     "stopped: R: storing failed: the site database refused card 7, log kept, reader left locked",
     "stopped"},
    {"HarvestInterrupted", Work::Download,
     [](JobOutcome& o) { o.StopAt(At(Step::Lock, StepFault::Interrupted)); },
     "stopped: R: interrupted, log kept", "interrupted"},
    {"UploadDone", Work::Upload,
     [](JobOutcome& o) {
         // The text takes `blocks`, the size of the list; `blocksWritten` plays no part in the
         // summary line and matters for the history and the totals.
         o.counts = {.cards = 25, .blocks = 3, .blocksWritten = 3};
         o.Finish(LogFate::Kept);
     },
     "done: R: 25 cards in 3 blocks", "done"},
    {"UploadOfNoCards", Work::Upload,
     [](JobOutcome& o) {
         // Covers both word forms at once: zero takes the plural "cards", one takes the singular
         // "block".
         o.counts = {.cards = 0, .blocks = 1, .blocksWritten = 1};
         o.Finish(LogFate::Kept);
     },
     "done: R: 0 cards in 1 block, card list emptied", "done"},
    {"UploadBlockUnanswered", Work::Upload,
     [](JobOutcome& o) {
         // An upload says nothing about the log, so its line goes straight from the reason to the
         // lock state.
         o.StopAt(At(Step::Block, StepFault::NoReply, 1));
         o.leftLocked = true;
     },
     "stopped: R: no reply to block 1, reader left locked", "stopped"},
    {"UploadUnlockUnanswered", Work::Upload,
     [](JobOutcome& o) {
         // The counts are read when the text is made, not when the visit stops, and give "after 1
         // card in 1 block". That addition belongs to an upload stopped at its unlock.
         o.counts = {.cards = 1, .blocks = 1, .blocksWritten = 1};
         o.StopAt(At(Step::Unlock, StepFault::NoReply));
     },
     "stopped: R: no reply to unlock after 1 card in 1 block", "stopped"},
    {"UploadInterruptedUnlockFailed", Work::Upload,
     [](JobOutcome& o) {
         // For an interrupted upload the number is the next block, so 2 reads as "before block 2".
         // The failed unlock is a note, as the reason is already taken by the interruption.
         o.StopAt(At(Step::Block, StepFault::Interrupted, 2));
         o.Note(VisitNote::Kind::UnlockConnectionLost);
         o.leftLocked = true;
     },
     "stopped: R: interrupted before block 2, no connection at unlock, reader left locked",
     "interrupted"},
    {"UploadCardListUnreadable", Work::Upload,
     [](JobOutcome& o) {
         o.StopAt(At(Step::CardList, StepFault::Unreadable));
         o.leftLocked = true;
     },
     "stopped: R: card list unreadable, reader left locked", "stopped"},
    {"Skipped", Work::Upload, [](JobOutcome& o) { o.end = VisitEnd::Skipped; },
     "skipped: R: served by another run", "skipped"},
};

class VisitSummary : public ::testing::TestWithParam<SummaryCase> {};

// One table row checks three results: the printed line, the history's outcome word and the
// history's message.
TEST_P(VisitSummary, ReadsAsTheLinesAndTheHistorySayIt) {
    const SummaryCase& c = GetParam();
    JobOutcome outcome;
    outcome.work = c.work;
    outcome.reader = QStringLiteral("R");
    c.make(outcome);
    // Word and text are joined here with the same ": " that the expected lines use. An
    // interruption prints "stopped" while the history says "interrupted", which is why a row holds
    // both.
    EXPECT_EQ(std::string(SummaryWord(outcome)) + ": " + SummaryText(outcome).toStdString(),
              c.line);
    const HistoryVisit visit = HistoryOf(outcome);
    EXPECT_EQ(visit.outcome.toStdString(), c.history);
    // The history keeps the line after the reader's name.
    EXPECT_EQ("R: " + visit.message.toStdString(),
              std::string(c.line).substr(std::string(c.line).find(": ") + 2));
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique, so
// a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(Ends, VisitSummary, ::testing::ValuesIn(kSummaries),
                         [](const auto& info) { return std::string(info.param.name); });

// The history's columns of each program, and the run's totals: the cards of a list reached the
// readers only when the upload was done, every block a reader took counts.
TEST(VisitCounts, GoToTheHistoryAndTheTotalsAsEachProgramCountsThem) {
    JobOutcome harvested;
    harvested.reader = QStringLiteral("R");
    harvested.counts = {.stored = 5, .duplicates = 1, .invalid = 2, .reported = 8, .read = 8};
    harvested.Finish(LogFate::Cleared);
    const HistoryVisit visit = HistoryOf(harvested);
    // The checks below go by position, so a column added or moved in HistoryOf has to be followed
    // here.
    ASSERT_EQ(visit.counts.size(), 6u);
    EXPECT_EQ(visit.counts[3].first, QStringLiteral("reported"));
    EXPECT_EQ(visit.counts[3].second.toInt(), 8);
    EXPECT_EQ(visit.counts[5].second.toInt(), 1);  // cleared

    JobOutcome uploaded;
    uploaded.work = Work::Upload;
    uploaded.reader = QStringLiteral("R");
    uploaded.counts = {.cards = 30, .blocks = 3, .blocksWritten = 3};
    uploaded.Finish(LogFate::Kept);
    // The copy starts out as done with no reason; StopAt alone has to turn it into a stopped
    // visit.
    JobOutcome broken = uploaded;
    broken.counts.blocksWritten = 1;
    broken.StopAt({Step::Block, 1, StepFault::NoReply, {}});
    RunTotals totals;
    totals.Add(uploaded);
    totals.Add(broken);
    // The done upload gives 30 cards and 3 blocks; the broken one gives no cards and its 1 written
    // block, hence 30 and 4.
    EXPECT_EQ(TotalsText(Work::Upload, totals), QStringLiteral("30 cards, 4 blocks"));
    EXPECT_EQ(HistoryOf(broken).counts[0].second.toInt(), 0);  // its cards did not reach it

    // A row that stopped before its reader was contacted keeps its error as the message.
    JobOutcome row;
    // The reader's name is left empty, and that, not the error, is what makes HasSummary false and
    // selects the short form of the history.
    row.runError = QStringLiteral("readers row 2 (x): ipport is NULL");
    EXPECT_EQ(HistoryOf(row).outcome, QStringLiteral("stopped"));
    EXPECT_EQ(HistoryOf(row).message, *row.runError);
    EXPECT_TRUE(GaugesOf(row).empty());
}

}  // namespace
}  // namespace batch
