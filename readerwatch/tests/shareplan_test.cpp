// One round of sharing the readers among watches, decided from what the site's tables hold:
// shares, offers, take-overs of a dead watch's readers and readers a watch cannot reach.

#include <gtest/gtest.h>

#include <QStringList>

#include "readerwatch/sharing.h"

using namespace readerwatch;

namespace {

const QString kMe = QStringLiteral("readerwatch on a, pid 1, 01");
const QString kB = QStringLiteral("readerwatch on b, pid 2, 02");
const QString kC = QStringLiteral("readerwatch on c, pid 3, 03");

// Readers "r00" ... named in this watch's order.
std::vector<QString> Readers(int count) {
    std::vector<QString> readers;
    for (int i = 0; i < count; ++i)
        readers.push_back(QStringLiteral("r%1").arg(i, 2, 10, QLatin1Char('0')));
    return readers;
}

struct Round {
    ShareInput input;

    Round(int readers, std::set<QString> live) {
        input.me = kMe;
        input.mine = Readers(readers);
        input.share.liveWatches = std::move(live);
        input.giveUpMs = 30000;
    }
    // Rows of `watcher` for readers `from` to `to` (inclusive).
    Round& Rows(const QString& watcher, int from, int to,
                const QString& state = QStringLiteral("watching"), bool live = true) {
        for (int i = from; i <= to; ++i) {
            const QString reader = input.mine[static_cast<std::size_t>(i)];
            input.share.rows.push_back({reader, watcher, state, live});
            if (watcher == kMe && live && state != QStringLiteral("offered"))
                input.held[reader] = state == QStringLiteral("released");
        }
        return *this;
    }
    SharePlan Plan() const { return PlanShare(input); }
};

QStringList Taken(const SharePlan& plan) {
    QStringList readers;
    for (const ShareTake& take : plan.take) readers << take.reader;
    return readers;
}

QStringList Listed(const std::vector<QString>& readers) {
    return QStringList(readers.begin(), readers.end());
}

TEST(SharePlan, WatchesStartingTogetherEachTakeTheirShare) {
    Round round(30, {kMe, kB, kC});
    round.input.firstRound = true;
    const SharePlan plan = round.Plan();
    EXPECT_EQ(plan.share, 10);
    ASSERT_EQ(plan.take.size(), 10U);
    EXPECT_EQ(plan.take.front().reason, "watch started");
    EXPECT_TRUE(plan.offer.empty());

    // What another watch holds is left alone, and nothing beyond the share is taken.
    round.Rows(kB, 0, 9).Rows(kMe, 10, 14);
    round.input.firstRound = false;
    const SharePlan next = round.Plan();
    EXPECT_EQ(Taken(next), QStringList({"r15", "r16", "r17", "r18", "r19"}));
    EXPECT_EQ(next.take.front().reason, "held by no watch");
}

TEST(SharePlan, AWatchAboveItsShareOffersWhatAJoinerLacks) {
    // Two watches held 15 each; a third joins with none.
    Round round(30, {kMe, kB, kC});
    round.Rows(kMe, 0, 14).Rows(kB, 15, 29);
    round.input.failingMs[QStringLiteral("r03")] = 2000;  // its link is down: offered first
    const SharePlan plan = round.Plan();
    // kB lacks nothing and kC lacks 10; kB is above its share too, so each offers half.
    EXPECT_EQ(Listed(plan.offer), QStringList({"r03", "r14", "r13", "r12", "r11"}));
    EXPECT_TRUE(plan.take.empty());

    // Not one that the watch below its share could not reach.
    round.input.share.unreachable[QStringLiteral("r03")] = {kC};
    EXPECT_EQ(Listed(round.Plan().offer), QStringList({"r14", "r13", "r12", "r11", "r10"}));

    // One above and one below: one offered. Nobody lacks any: nothing offered.
    Round two(30, {kMe, kB});
    two.Rows(kMe, 0, 15).Rows(kB, 16, 29);
    EXPECT_EQ(two.Plan().offer.size(), 1U);
    Round even(30, {kMe, kB});
    even.Rows(kMe, 0, 14).Rows(kB, 15, 29);
    EXPECT_TRUE(even.Plan().offer.empty());
}

TEST(SharePlan, OffersGoToWatchesBelowTheirShareFirstAndToAnyAfterTwoRounds) {
    Round round(30, {kMe, kB});
    round.Rows(kMe, 0, 14).Rows(kB, 15, 28).Rows(kB, 29, 29, QStringLiteral("offered"));
    EXPECT_TRUE(round.Plan().take.empty());  // at its share

    round.input.waitingRounds[QStringLiteral("r29")] = 2;
    EXPECT_TRUE(round.Plan().take.empty());  // the offer stands for those below their share
    round.input.share.rows.back().live = false;
    const SharePlan plan = round.Plan();
    ASSERT_EQ(Taken(plan), QStringList{"r29"});
    EXPECT_EQ(plan.take[0].reason, "handed over by readerwatch on b, pid 2");

    Round below(30, {kMe, kB});
    below.Rows(kMe, 0, 13).Rows(kB, 14, 28).Rows(kB, 29, 29, QStringLiteral("offered"));
    EXPECT_EQ(Taken(below.Plan()), QStringList{"r29"});
    // A watch does not take back its own offer while it stands.
    Round own(30, {kMe, kB});
    own.Rows(kMe, 0, 13).Rows(kMe, 14, 14, QStringLiteral("offered")).Rows(kB, 15, 29);
    EXPECT_EQ(Taken(own.Plan()), QStringList{});
}

TEST(SharePlan, ADeadWatchsReadersAreTakenOverSayingWhose) {
    // kC died: its rows' lease ran out and it is no longer live.
    Round round(30, {kMe, kB});
    round.Rows(kMe, 0, 9).Rows(kB, 10, 19).Rows(kC, 20, 29, QStringLiteral("watching"), false);
    const SharePlan plan = round.Plan();
    EXPECT_EQ(Taken(plan), QStringList({"r20", "r21", "r22", "r23", "r24"}));
    EXPECT_EQ(plan.take[0].reason, "taken over from readerwatch on c, pid 3, whose lease ran out");
    // Readers no watch took for two rounds go to any watch: none stays unheard.
    for (int i = 25; i < 30; ++i) round.input.waitingRounds[QStringLiteral("r%1").arg(i)] = 2;
    round.Rows(kMe, 20, 24);
    EXPECT_EQ(Taken(round.Plan()), QStringList({"r25", "r26", "r27", "r28", "r29"}));
}

TEST(SharePlan, AReaderOneWatchCannotReachGoesToAnotherAndBackOnlyWhenNoneCan) {
    const QString reader = QStringLiteral("r02");
    Round round(4, {kMe, kB});
    round.Rows(kMe, 0, 2).Rows(kB, 3, 3);
    round.input.failingMs[reader] = 29000;
    EXPECT_TRUE(round.Plan().giveUp.empty());  // not long enough yet
    round.input.failingMs[reader] = 30000;
    SharePlan plan = round.Plan();
    EXPECT_EQ(Listed(plan.giveUp), QStringList{reader});
    EXPECT_TRUE(plan.unreachable.empty());

    // kB could not reach it either: this watch keeps it, marks it and tells of it.
    round.input.share.unreachable[reader] = {kB};
    plan = round.Plan();
    EXPECT_TRUE(plan.giveUp.empty());
    EXPECT_EQ(Listed(plan.mark), QStringList{reader});
    EXPECT_EQ(Listed(plan.unreachable), QStringList{reader});
    // Once reached again, its mark goes.
    round.input.share.unreachable[reader] = {kB, kMe};
    round.input.failingMs.erase(reader);
    EXPECT_TRUE(round.Plan().reached.empty());  // trying again is not reaching it
    round.input.up.insert(reader);
    plan = round.Plan();
    EXPECT_EQ(Listed(plan.reached), QStringList{reader});
    EXPECT_TRUE(plan.unreachable.empty());

    // Offered as unreachable by kB: taken, saying why.
    Round other(4, {kMe, kB});
    other.Rows(kMe, 0, 0).Rows(kB, 1, 3).Rows(kB, 2, 2, QStringLiteral("unreachable"));
    other.input.share.rows.erase(other.input.share.rows.begin() + 2);  // r02 is only offered
    other.input.share.unreachable[reader] = {kB};
    plan = other.Plan();
    ASSERT_EQ(Taken(plan), QStringList{reader});
    EXPECT_EQ(plan.take[0].reason, "readerwatch on b, pid 2 cannot reach it");

    // This watch failed it too and kB still may reach it: left to kB, however long it waits.
    other.input.share.unreachable[reader] = {kMe};
    other.input.waitingRounds[reader] = 5;
    EXPECT_EQ(Taken(other.Plan()), QStringList{});
    other.input.share.unreachable[reader] = {kMe, kB};
    EXPECT_EQ(Taken(other.Plan()), QStringList{reader});
    // A mark of a watch no longer live counts for nothing.
    Round gone(4, {kMe});
    gone.input.share.unreachable[reader] = {kB};
    gone.Rows(kMe, 0, 1).Rows(kMe, 3, 3);
    EXPECT_EQ(Taken(gone.Plan()), QStringList{reader});
}

// A watch that let its readers go while the site was out of reach finds its own rows still
// there: they are its to take again, beyond its share after two rounds, since no other may.
TEST(SharePlan, RowsAWatchNoLongerHoldsAreTakenBack) {
    Round round(4, {kMe, kB});
    round.Rows(kMe, 0, 1).Rows(kB, 2, 2);
    round.input.share.rows.push_back(
        {QStringLiteral("r03"), kMe, QStringLiteral("watching"), true});
    EXPECT_TRUE(round.Plan().take.empty());
    round.input.waitingRounds[QStringLiteral("r03")] = 2;
    const SharePlan plan = round.Plan();
    ASSERT_EQ(Taken(plan), QStringList{"r03"});
    EXPECT_EQ(plan.take[0].reason, "held by no watch");
}

TEST(SharePlan, ReadersRunsHoldAreLeftToThem) {
    Round round(3, {kMe});
    round.input.heldByRuns = {QStringLiteral("r01")};
    EXPECT_EQ(Taken(round.Plan()), QStringList({"r00", "r02"}));
    // A reader lent to a run counts toward the share and is never offered.
    Round lent(4, {kMe, kB});
    lent.Rows(kMe, 0, 3, QStringLiteral("released"));
    EXPECT_TRUE(lent.Plan().offer.empty());
}

}  // namespace
