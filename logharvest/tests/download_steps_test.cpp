// LogHarvest's work on one reader as it runs on the loop, step by step, with the link's time in
// the test's hand: the reader is a device in this process that answers, stays silent, closes
// or sends a late frame at the request a case names, and the records go into a real site file
// on the site database's thread.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <memory>
#include <ostream>
#include <set>

#include "batch/testing/scriptedlink.h"
#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "logharvest/downloadjob.h"
#include "logharvest/recordstore.h"
#include "shell/workthread.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/testing/qt_printers.h"

namespace logharvest {
namespace {

using batch::testing::FakeLoop;
using batch::testing::RecordingListener;
using batch::testing::ScriptedLinks;
using batch::testing::ScriptedReader;
using batch::testing::Serve;
using batch::testing::SummaryLine;
using readersim::Request;
using readersim::RequestKind;

constexpr int kRecords = 40;  // two pages: 33 and 7

struct Flags {
    bool setclk = false;
    bool clrafter = true;
};

// A site file on a thread of its own, and one reader.
class DownloadSteps : public ::testing::Test {
  protected:
    void SetUp() override {
        site_.Site().Call([this](site::SiteDatabase& db) {
            records_ = std::make_unique<RecordStore>(db, site_.Site().Thread());
        });
        reader_.AddRecords(kRecords);
    }
    void TearDown() override {
        site_.Site().Call([this](site::SiteDatabase&) { records_.reset(); });
    }

    // One visit to the reader; `onJob` is given the job before it starts.
    batch::JobOutcome Visit(Flags flags = {}, const std::function<void(DownloadJob&)>& onJob = {}) {
        site::RowSet row({"ipaddr", "ipport", "setclk", "download", "clrafter"},
                         {{"10.0.0.1", "3001", flags.setclk ? 1 : 0, 1, flags.clrafter ? 1 : 0}});
        DownloadJob job(row.RowAt(0), listener_, *records_);
        job.SetRowNumber(1);
        if (onJob) onJob(job);
        ScriptedLinks links(loop_, reader_);
        return loop_.Run(job.Run(links));
    }

    int StoredRows() {
        return site_.Site().Call(
            [](site::SiteDatabase& db) { return db.SelectAll(QStringLiteral("records")).Count(); });
    }

    FakeLoop loop_;
    ScriptedReader reader_;
    RecordingListener listener_{loop_};

  private:
    batch::testing::SiteFileOnThread site_;
    std::unique_ptr<RecordStore> records_;
};

const QStringList kWholeVisit{"lock",          "set-options",   "get-capacity", "get-capacity",
                              "read-log-page", "read-log-page", "clear-log",    "unlock"};

// --- three tries, each after a reconnect

struct TriesCase {
    const char* name;
    std::set<int> silent;   // the requests, counted from 1, that go unanswered
    std::set<int> closing;  // the requests after which the reader closes the connection
    std::set<int> refused;  // the connects, counted from 1, that are refused
    QString summary;
    QStringList heard;
    QStringList boxes;
    int stored = kRecords;
    long long elapsedAtLeastMs = 0;
};

void PrintTo(const TriesCase& c, std::ostream* out) {
    *out << c.name;
}

class Tries : public DownloadSteps, public ::testing::WithParamInterface<TriesCase> {};

TEST_P(Tries, EachRequestIsTriedThreeTimesOnAFreshConnection) {
    const TriesCase& c = GetParam();
    reader_.refusedConnects = c.refused;
    reader_.Script(c.silent, c.closing);
    const batch::JobOutcome outcome = Visit();
    EXPECT_EQ(SummaryLine(outcome), c.summary);
    EXPECT_EQ(reader_.Heard(), c.heard);
    EXPECT_EQ(listener_.lines.filter(QRegularExpression("^box: ")), c.boxes);
    EXPECT_EQ(StoredRows(), c.stored);
    EXPECT_GE(loop_.Elapsed(), c.elapsedAtLeastMs);
}

const QString kBox = "box: Failed to connect reader (10.0.0.1). Please retry later!";
const QString kDone = "done: 10.0.0.1: 40 stored, 0 duplicates, 0 invalid, log cleared";

const TriesCase kTries[] = {
    {"EveryRequestAnswered", {}, {}, {}, kDone, kWholeVisit, {}, kRecords},
    {"LockAnsweredAtTheThirdTry",
     {1, 2},
     {},
     {},
     kDone,
     {"lock@1", "lock@2", "lock@3", "set-options@3", "get-capacity@3", "get-capacity@3",
      "read-log-page@3", "read-log-page@3", "clear-log@3", "unlock@3"},
     {},
     kRecords,
     2 * cardlink::kDefaultReplyTimeoutMs},
    {"LockNeverAnswered",
     {1, 2, 3},
     {},
     {},
     "stopped: 10.0.0.1: no reply to lock, log kept",
     {"lock@1", "lock@2", "lock@3"},
     {},
     0,
     3 * cardlink::kDefaultReplyTimeoutMs},
    {"PageAnsweredAfterAReconnect",
     {6},
     {},
     {},
     kDone,
     {"lock@1", "set-options@1", "get-capacity@1", "get-capacity@1", "read-log-page@1",
      "read-log-page@1", "read-log-page@2", "clear-log@2", "unlock@2"},
     {},
     kRecords},
    {"ReaderClosesInsteadOfAnsweringAPage",
     {},
     {5},
     {},
     kDone,
     {"lock@1", "set-options@1", "get-capacity@1", "get-capacity@1", "read-log-page@1",
      "read-log-page@2", "read-log-page@2", "clear-log@2", "unlock@2"},
     {},
     kRecords},
    // The pages before stay stored; the reader is neither cleared nor unlocked.
    {"ReconnectRefusedAfterAnUnansweredPage",
     {6},
     {},
     {2},
     "stopped: 10.0.0.1: no connection at page 1, log kept, reader left locked",
     {"lock@1", "set-options@1", "get-capacity@1", "get-capacity@1", "read-log-page@1",
      "read-log-page@1"},
     {kBox},
     33},
    {"ClearNeverAnswered",
     {7, 8, 9},
     {},
     {},
     "stopped: 10.0.0.1: no reply to clear, log state unknown, reader left locked",
     {"lock@1", "set-options@1", "get-capacity@1", "get-capacity@1", "read-log-page@1",
      "read-log-page@1", "clear-log@1", "clear-log@2", "clear-log@3"},
     {},
     kRecords,
     3 * cardlink::kClearReplyTimeoutMs},
    {"UnlockNeverAnswered",
     {8, 9, 10},
     {},
     {},
     "done: 10.0.0.1: 40 stored, 0 duplicates, 0 invalid, log cleared, no reply to unlock, "
     "reader left locked",
     {"lock@1", "set-options@1", "get-capacity@1", "get-capacity@1", "read-log-page@1",
      "read-log-page@1", "clear-log@1", "unlock@1", "unlock@2", "unlock@3"},
     {},
     kRecords},
    {"NoConnectionAtAll",
     {},
     {},
     {1},
     "stopped: 10.0.0.1: no connection (connection refused), log kept",
     {},
     {},
     0},
};

INSTANTIATE_TEST_SUITE_P(Cases, Tries, ::testing::ValuesIn(kTries),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a late frame before the right reply

struct LateCase {
    const char* name;
    RequestKind before;  // the request whose reply a late frame comes before
    cardlink::ByteString (*late)();
};

void PrintTo(const LateCase& c, std::ostream* out) {
    *out << c.name;
}

class LateFrame : public DownloadSteps, public ::testing::WithParamInterface<LateCase> {};

// The late frame is no reply to the request now awaited: it is dropped, and the reply read in
// the same read ends the exchange. Nothing is taken for a page or a capacity that is not one.
TEST_P(LateFrame, IsDroppedAndTheReplyAfterItRead) {
    const LateCase& c = GetParam();
    reader_.plan = [&c](const Request& request, int) {
        Serve serve;
        if (request.kind == c.before) serve.strayFirst = c.late();
        return serve;
    };
    const batch::JobOutcome outcome = Visit();
    EXPECT_EQ(SummaryLine(outcome), kDone);
    EXPECT_EQ(reader_.Heard(), kWholeVisit);
    EXPECT_EQ(StoredRows(), kRecords);
}

cardlink::ByteString OptionsAck() {
    return cardlink::BuildShortFrame(cardlink::AckPayload(cardlink::Command::SetOptions));
}

cardlink::ByteString ClockAck() {
    return cardlink::BuildShortFrame(cardlink::AckPayload(cardlink::Command::SetClock));
}

// A page of the log as the reader sends it.
cardlink::ByteString PageFrame() {
    ScriptedReader other;
    other.AddRecords(3);
    Request request;
    request.kind = RequestKind::ReadLogPage;
    return other.Device().Handle(request);
}

cardlink::ByteString CapacityFrame() {
    ScriptedReader other;
    Request request;
    request.kind = RequestKind::GetCapacity;
    return other.Device().Handle(request);
}

const LateCase kLate[] = {
    {"AckBeforeCapacity", RequestKind::GetCapacity, OptionsAck},
    {"PageBeforeCapacity", RequestKind::GetCapacity, PageFrame},
    {"AckBeforePage", RequestKind::ReadLogPage, ClockAck},
    {"CapacityBeforePage", RequestKind::ReadLogPage, CapacityFrame},
};

INSTANTIATE_TEST_SUITE_P(Cases, LateFrame, ::testing::ValuesIn(kLate),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a stop by signal at each step

struct StopCase {
    const char* name;
    RequestKind at;
    int occurrence;  // of that request, counted from 1
    bool answered;   // the reader answers the request during which the stop comes
    QString summary;
    QStringList heard;
    int stored = 0;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class StopAtStep : public DownloadSteps, public ::testing::WithParamInterface<StopCase> {};

// The request in flight when the stop comes is the last but an unlock: no further page, no
// clear; a reader that took the lock is unlocked.
TEST_P(StopAtStep, EndsAfterTheRequestInFlight) {
    const StopCase& c = GetParam();
    batch::ReaderJob* running = nullptr;
    reader_.StopAt(running, c.at, c.occurrence, c.answered);
    const batch::JobOutcome outcome =
        Visit({.setclk = true}, [&](DownloadJob& job) { running = &job; });
    EXPECT_EQ(SummaryLine(outcome), c.summary);
    EXPECT_EQ(reader_.Heard(), c.heard);
    EXPECT_EQ(StoredRows(), c.stored);
    // A stop cuts an unanswered wait short.
    EXPECT_LT(loop_.Elapsed(), cardlink::kClearReplyTimeoutMs);
}

const QString kInterrupted = "stopped: 10.0.0.1: interrupted, log kept";

const StopCase kStops[] = {
    {"LockAnswered", RequestKind::Lock, 1, true, kInterrupted, {"lock", "unlock"}},
    {"LockUnanswered", RequestKind::Lock, 1, false, kInterrupted, {"lock"}},
    {"ClockAnswered",
     RequestKind::SetClock,
     1,
     true,
     kInterrupted,
     {"lock", "set-clock", "set-options", "unlock"}},
    {"OptionsAnswered",
     RequestKind::SetOptions,
     1,
     true,
     kInterrupted,
     {"lock", "set-clock", "set-options", "unlock"}},
    {"OptionsUnanswered",
     RequestKind::SetOptions,
     1,
     false,
     kInterrupted,
     {"lock", "set-clock", "set-options", "unlock"}},
    {"FirstCapacityAnswered",
     RequestKind::GetCapacity,
     1,
     true,
     kInterrupted,
     {"lock", "set-clock", "set-options", "get-capacity", "unlock"}},
    {"SecondCapacityUnanswered",
     RequestKind::GetCapacity,
     2,
     false,
     kInterrupted,
     {"lock", "set-clock", "set-options", "get-capacity", "get-capacity", "unlock"}},
    {"FirstPageAnswered",
     RequestKind::ReadLogPage,
     1,
     true,
     "stopped: 10.0.0.1: interrupted, log kept",
     {"lock", "set-clock", "set-options", "get-capacity", "get-capacity", "read-log-page",
      "unlock"},
     33},
    {"LastPageAnswered",
     RequestKind::ReadLogPage,
     2,
     true,
     kInterrupted,
     {"lock", "set-clock", "set-options", "get-capacity", "get-capacity", "read-log-page",
      "read-log-page", "unlock"},
     kRecords},
    {"LastPageUnanswered",
     RequestKind::ReadLogPage,
     2,
     false,
     kInterrupted,
     {"lock", "set-clock", "set-options", "get-capacity", "get-capacity", "read-log-page",
      "read-log-page", "unlock"},
     33},
    {"ClearAnswered",
     RequestKind::ClearLog,
     1,
     true,
     "done: 10.0.0.1: 40 stored, 0 duplicates, 0 invalid, log cleared",
     {"lock", "set-clock", "set-options", "get-capacity", "get-capacity", "read-log-page",
      "read-log-page", "clear-log", "unlock"},
     kRecords},
    {"UnlockUnanswered",
     RequestKind::Unlock,
     1,
     false,
     "done: 10.0.0.1: 40 stored, 0 duplicates, 0 invalid, log cleared, no reply to unlock, "
     "reader left locked",
     {"lock", "set-clock", "set-options", "get-capacity", "get-capacity", "read-log-page",
      "read-log-page", "clear-log", "unlock"},
     kRecords},
};

INSTANTIATE_TEST_SUITE_P(Cases, StopAtStep, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace logharvest
