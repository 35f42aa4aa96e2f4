// CardLoader against readers that misbehave, end to end against the reader simulator. Reader 0
// carries the fault, reader 1 is healthy and comes next; each has its own host text and card
// list. For every case the run ends within its stated bound, the next reader gets its whole
// list, and every card block any reader received is the block of that reader's own list that
// its number says: none goes to the wrong reader or under the wrong number.
#include <gtest/gtest.h>

#include <ostream>

#include "robustness_site.h"

namespace robustness {
namespace {

struct LoaderFault {
    const char* name;
    const char* label;
    QStringList faults;  // reader 0's fault switches
    int boundSeconds;
    int blocksWritten;  // reader 0's blocks that arrived (answered or not), each intact
    bool leftLocked;    // reader 0 locked at the end
};

void PrintTo(const LoaderFault& c, std::ostream* out) {
    *out << c.name;
}

std::vector<Card> Cards(int count, qint64 first, const QString& prefix) {
    std::vector<Card> cards;
    for (int i = 0; i < count; ++i) cards.push_back({first + i, prefix + QString::number(i)});
    return cards;
}

// Checks every block write a reader received against its own list; returns how many of the
// list's blocks arrived intact and counts the writes that carried anything else.
int BlocksWrittenRight(const ReaderReport& reader, const QStringList& expected, int& wrong) {
    std::set<int> right;
    for (const auto& [block, payload] : reader.BlockWrites()) {
        if (block >= 0 && block < expected.size() && payload == expected[block]) {
            right.insert(block);
            continue;
        }
        ++wrong;
        ADD_FAILURE() << "block " << block << " carries " << payload.toStdString();
    }
    return static_cast<int>(right.size());
}

class LoaderFaults : public ::testing::TestWithParam<LoaderFault> {};

TEST_P(LoaderFaults, EndInTimeServeTheNextReaderAndWriteNoBlockAmiss) {
    const LoaderFault& c = GetParam();
    site::testing::SiteFixture site(QStringLiteral("cardloader"));
    site.CreateDatabase();
    readersim::testing::SimProcess sim;
    QStringList arguments{"--readers", "2"};
    for (const QString& fault : c.faults)
        arguments << "--fault"
                  << "0:" + fault;
    ASSERT_TRUE(sim.Start(arguments)) << sim.ErrorText().toStdString();

    // 30 cards: blocks 0 to 2. 5 cards: block 0.
    const std::vector<Card> cards0 = Cards(30, 500000, QStringLiteral("Zero "));
    const std::vector<Card> cards1 = Cards(5, 600000, QStringLiteral("One "));
    const QString host0 = QStringLiteral("reader-zero.site");
    const QString host1 = QStringLiteral("reader-one.site");
    for (const Card& card : cards0) site.AddAccess(host0, card.number, card.name);
    for (const Card& card : cards1) site.AddAccess(host1, card.number, card.name);
    site.AddReader({host0, QString::number(sim.Ports()[0])});
    site.AddReader({host1, QString::number(sim.Ports()[1])});

    const TimedRun run = RunTimed(site, c.boundSeconds * 1000,
                                  OfflineEnvironment({{host0, "127.0.0.1"}, {host1, "127.0.0.1"}}));
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    const std::string output = run.result.stderrLines.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(run.result.finished) << "not over within " << c.boundSeconds << " s\n" << output;
    // 4 when the faulty reader was not served, 0 when it was.
    const bool anyStopped = !run.result.Lines(QStringLiteral("stopped")).isEmpty();
    EXPECT_EQ(run.result.exitCode, anyStopped ? 4 : 0) << output;

    const ReaderReport reader0(sim.ReaderState(0));
    const ReaderReport reader1(sim.ReaderState(1));
    const QStringList expected0 = ExpectedBlockPayloads(cards0);
    const QStringList expected1 = ExpectedBlockPayloads(cards1);
    int wrong = 0;
    const int right0 = BlocksWrittenRight(reader0, expected0, wrong);
    const int right1 = BlocksWrittenRight(reader1, expected1, wrong);

    EXPECT_EQ(right0, c.blocksWritten) << output;
    EXPECT_EQ(reader0.Locked(), c.leftLocked) << output;
    EXPECT_EQ(right1, expected1.size());
    EXPECT_FALSE(reader1.Locked());

    AddMatrixRow(QStringLiteral("CardLoader fault matrix (reader 0 faulty with 30 cards in 3 "
                                "blocks, reader 1 healthy with 5 cards in 1 block)"),
                 {"fault", "time s", "bound s", "blocks received intact", "blocks amiss",
                  "reader 0", "next reader"},
                 {c.label, QString::number(run.seconds, 'f', 1), QString::number(c.boundSeconds),
                  QString::number(right0), QString::number(wrong),
                  reader0.Locked() ? "left locked" : "not locked",
                  QStringLiteral("%1 of %2 blocks").arg(right1).arg(expected1.size())});
}

// Reader 0 is asked: 1 lock, 2 set options, 3 to 5 blocks 0 to 2, 6 unlock. A block waits 4 s
// for its reply, any other request 3 s.
const LoaderFault kLoaderFaults[] = {
    {"Silent", "silent reader", {"silent"}, 40, 0, false},
    {"RepliesAfterTheTimeOut",
     "replies 4.5 s late (time-out 3 s, 4 s)",
     {"delay=4500"},
     45,
     0,
     true},
    {"ClosedMidBlockReply",
     "connection closed mid reply to block 1",
     {"close-mid-reply=4"},
     30,
     3,
     false},
    {"NoiseBetweenFrames", "noise between frames", {"noise=16"}, 20, 3, false},
    {"EveryThirdChecksumCorrupt", "every 3rd checksum corrupt", {"bad-checksum=3"}, 45, 3, false},
    {"OneByteAtATime", "replies one byte at a time", {"byte-by-byte=1"}, 20, 3, false},
    {"NeverStopsSending", "a reader that never stops sending", {"stream"}, 60, 3, false},
    {"RestartsBetweenBlocks",
     "restarts after block 1, back in 1 s",
     {"restart-after=4,1000"},
     30,
     3,
     false},
    {"StopsAtBlock2", "stops answering at block 2", {"stop-at-block=2"}, 40, 3, true},
    {"BlockReplyLost", "block 1 written, its reply lost", {"drop-every=4"}, 30, 3, false},
};

INSTANTIATE_TEST_SUITE_P(Matrix, LoaderFaults, ::testing::ValuesIn(kLoaderFaults),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robustness
