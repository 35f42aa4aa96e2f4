// CardLoader's work on one reader as it runs on the loop, step by step, with the link's time in
// the test's hand: the reader is a device in this process that answers, stays silent or closes
// at the request a case names; the card list comes from a real site file on the site
// database's thread.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <memory>
#include <ostream>
#include <set>

#include "batch/testing/scriptedlink.h"
#include "cardlink/commands.h"
#include "cardloader/uploadjob.h"
#include "shell/workthread.h"
#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/testing/qt_printers.h"

namespace cardloader {
namespace {

using batch::testing::FakeLoop;
using batch::testing::RecordingListener;
using batch::testing::ScriptedLinks;
using batch::testing::ScriptedReader;
using batch::testing::SummaryLine;
using readersim::RequestKind;

constexpr int kCards = 30;  // blocks 0 to 2: 12, 12 and 6 cards

// A site file with the reader's card list, on a thread of its own, and the reader.
class UploadSteps : public ::testing::Test {
  protected:
    batch::JobOutcome Visit(const std::function<void(UploadJob&)>& onJob = {}) {
        site::RowSet row({"ipaddr", "ipport", "setclk", "ahead", "offset", "download", "clrafter"},
                         {{"10.0.0.1", "3001", 0, 0, 0.0, 1, 0}});
        UploadJob job(row.RowAt(0), listener_, site_.Database(), site_.Site().Thread());
        job.SetRowNumber(1);
        if (onJob) onJob(job);
        ScriptedLinks links(loop_, reader_);
        return loop_.Run(job.Run(links));
    }

    // The blocks the reader holds, by number.
    std::vector<int> BlocksHeld() {
        std::vector<int> blocks;
        for (const auto& [number, block] : reader_.Device().CardMemory()) blocks.push_back(number);
        return blocks;
    }

    FakeLoop loop_;
    ScriptedReader reader_;
    RecordingListener listener_{loop_};

  private:
    batch::testing::SiteFileOnThread site_{[](site::SiteDatabase& db) {
        for (int card = 1; card <= kCards; ++card) {
            db.Execute(QStringLiteral("INSERT INTO access (ipaddr, CARDNO, NAME) "
                                      "VALUES ('10.0.0.1', ?, ?)"),
                       {card, QStringLiteral("Card %1").arg(card)});
        }
    }};
};

const QStringList kWholeUpload{
    "lock", "set-options", "write-card-block", "write-card-block", "write-card-block", "unlock"};

// --- three tries, each after a reconnect

struct TriesCase {
    const char* name;
    std::set<int> silent;   // the requests, counted from 1, that go unanswered
    std::set<int> closing;  // the requests after which the reader closes the connection
    std::set<int> refused;  // the connects, counted from 1, that are refused
    QString summary;
    QStringList heard;
    std::vector<int> blocks;  // the blocks the reader holds at the end
    QStringList boxes;
};

void PrintTo(const TriesCase& c, std::ostream* out) {
    *out << c.name;
}

class Tries : public UploadSteps, public ::testing::WithParamInterface<TriesCase> {};

TEST_P(Tries, EachRequestIsTriedThreeTimesOnAFreshConnection) {
    const TriesCase& c = GetParam();
    reader_.refusedConnects = c.refused;
    reader_.Script(c.silent, c.closing);
    const batch::JobOutcome outcome = Visit();
    EXPECT_EQ(SummaryLine(outcome), c.summary);
    EXPECT_EQ(reader_.Heard(), c.heard);
    EXPECT_EQ(BlocksHeld(), c.blocks);
    EXPECT_EQ(listener_.lines.filter(QRegularExpression("^box: ")), c.boxes);
}

const QString kDone = "done: 10.0.0.1: 30 cards in 3 blocks";
const QString kBox = "box: Failed to connect reader (10.0.0.1). Please retry later!";

const TriesCase kTries[] = {
    {"EveryRequestAnswered", {}, {}, {}, kDone, kWholeUpload, {0, 1, 2}, {}},
    // A block answered on the next connection is written once more there; the reader is not
    // locked again.
    {"BlockAnsweredAfterAReconnect",
     {4},
     {},
     {},
     kDone,
     {"lock@1", "set-options@1", "write-card-block@1", "write-card-block@1", "write-card-block@2",
      "write-card-block@2", "unlock@2"},
     {0, 1, 2},
     {}},
    {"ReaderClosesInsteadOfAnsweringABlock",
     {},
     {3},
     {},
     kDone,
     {"lock@1", "set-options@1", "write-card-block@1", "write-card-block@2", "write-card-block@2",
      "write-card-block@2", "unlock@2"},
     {0, 1, 2},
     {}},
    {"BlockNeverAnswered",
     {5, 6, 7},
     {},
     {},
     "stopped: 10.0.0.1: no reply to block 2, reader left locked",
     {"lock@1", "set-options@1", "write-card-block@1", "write-card-block@1", "write-card-block@1",
      "write-card-block@2", "write-card-block@3"},
     {0, 1},
     {}},
    {"ReconnectRefusedAfterAnUnansweredBlock",
     {3},
     {},
     {2},
     "stopped: 10.0.0.1: no connection at block 0, reader left locked",
     {"lock@1", "set-options@1", "write-card-block@1"},
     {},
     {kBox}},
    {"UnlockNeverAnswered",
     {6, 7, 8},
     {},
     {},
     "stopped: 10.0.0.1: no reply to unlock after 30 cards in 3 blocks",
     {"lock@1", "set-options@1", "write-card-block@1", "write-card-block@1", "write-card-block@1",
      "unlock@1", "unlock@2", "unlock@3"},
     {0, 1, 2},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Tries, ::testing::ValuesIn(kTries),
                         [](const auto& info) { return std::string(info.param.name); });

// --- a stop by signal at each step

struct StopCase {
    const char* name;
    RequestKind at;
    int occurrence;  // of that request, counted from 1
    bool answered;   // the reader answers the request during which the stop comes
    QString summary;
    QStringList heard;
    std::vector<int> blocks;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class StopAtStep : public UploadSteps, public ::testing::WithParamInterface<StopCase> {};

// No block goes out after the stop; a reader that took the lock is unlocked.
TEST_P(StopAtStep, EndsAfterTheRequestInFlight) {
    const StopCase& c = GetParam();
    batch::ReaderJob* running = nullptr;
    reader_.StopAt(running, c.at, c.occurrence, c.answered);
    const batch::JobOutcome outcome = Visit([&](UploadJob& job) { running = &job; });
    EXPECT_EQ(SummaryLine(outcome), c.summary);
    EXPECT_EQ(reader_.Heard(), c.heard);
    EXPECT_EQ(BlocksHeld(), c.blocks);
    // A stop cuts an unanswered wait short.
    EXPECT_LT(loop_.Elapsed(), cardlink::kCardBlockReplyTimeoutMs);
}

const StopCase kStops[] = {
    {"LockAnswered",
     RequestKind::Lock,
     1,
     true,
     "stopped: 10.0.0.1: interrupted before block 0",
     {"lock", "unlock"},
     {}},
    {"LockUnanswered",
     RequestKind::Lock,
     1,
     false,
     "stopped: 10.0.0.1: interrupted before block 0",
     {"lock"},
     {}},
    {"OptionsAnswered",
     RequestKind::SetOptions,
     1,
     true,
     "stopped: 10.0.0.1: interrupted before block 0",
     {"lock", "set-options", "unlock"},
     {}},
    {"FirstBlockAnswered",
     RequestKind::WriteCardBlock,
     1,
     true,
     "stopped: 10.0.0.1: interrupted before block 1",
     {"lock", "set-options", "write-card-block", "unlock"},
     {0}},
    {"SecondBlockUnanswered",
     RequestKind::WriteCardBlock,
     2,
     false,
     "stopped: 10.0.0.1: interrupted before block 1",
     {"lock", "set-options", "write-card-block", "write-card-block", "unlock"},
     {0}},
    // Every block is in: the list is whole.
    {"LastBlockAnswered",
     RequestKind::WriteCardBlock,
     3,
     true,
     kDone,
     {"lock", "set-options", "write-card-block", "write-card-block", "write-card-block", "unlock"},
     {0, 1, 2}},
    {"UnlockUnanswered",
     RequestKind::Unlock,
     1,
     false,
     "stopped: 10.0.0.1: no reply to unlock after 30 cards in 3 blocks",
     kWholeUpload,
     {0, 1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Cases, StopAtStep, ::testing::ValuesIn(kStops),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cardloader
