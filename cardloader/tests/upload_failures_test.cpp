// CardLoader end to end when something goes wrong: a reader that stops answering, a readers
// table that lacks CardLoader's columns, a card list that cannot be read. These run on an SQLite
// site: what goes wrong is the reader's, or values that only a file's loosely typed columns hold.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "site/testing/read_only_path.h"
#include "loader_site.h"

namespace {

using site::testing::ReaderRow;
using site::testing::RunResult;
using site::testing::SiteFixture;
using cardloader::testing::LoaderSite;

using UploadFailure = LoaderSite;

// Each try of a block waits 4 s for the reply: this case takes some 12 s.
TEST_F(UploadFailure, BlockUnansweredThreeTimesEndsTheReaderWithoutUnlock) {
    StartReaders(2, {QStringLiteral("--fault"), QStringLiteral("0:stop-at-block=1")});
    AddReader(0, QStringLiteral("127.0.0.1"));
    AddReader(1, QStringLiteral("localhost"));
    for (int i = 0; i < 15; ++i) site.AddAccess(QStringLiteral("127.0.0.1"), 100 + i, "Card");
    site.AddAccess(QStringLiteral("localhost"), 7, "Next");

    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 4);

    // Block 1 is tried on the first connection and, after a reconnect each, on two more; the
    // reconnect after the third try opens a fourth connection on which nothing more is sent.
    EXPECT_EQ(Commands(0),
              QStringList({"lock", "set-options", "write-card-block", "write-card-block",
                           "write-card-block", "write-card-block"}));
    const auto blocks = Blocks(0);
    ASSERT_EQ(blocks.size(), 4u);
    const int expected[][2] = {{0, 1}, {1, 1}, {1, 2}, {1, 3}};  // block, connection
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].block, expected[i][0]) << "write " << i;
        EXPECT_EQ(blocks[i].connection, expected[i][1]) << "write " << i;
        EXPECT_EQ(blocks[i].payload, blocks[i].block == 0 ? blocks[0].payload : blocks[1].payload);
    }
    EXPECT_EQ(Connections(0), 4);
    EXPECT_TRUE(Locked(0));

    // The next reader is served in full.
    EXPECT_EQ(Commands(1), QStringList({"lock", "set-options", "write-card-block", "unlock"}));
    EXPECT_FALSE(Locked(1));

    EXPECT_FALSE(run.Lines(QStringLiteral("status")).contains(QStringLiteral("No response")));
    EXPECT_TRUE(
        run.HasLine(QStringLiteral("stopped: 127.0.0.1: no reply to block 1, reader left locked")));
    EXPECT_TRUE(run.HasLine(QStringLiteral("done: localhost: 1 card in 1 block")));
}

// The reader closes the connection after block 0 and refuses new ones: the unanswered try of
// block 1 is followed by a reconnect that fails, which ends the block at once (one try, 4 s).
TEST_F(UploadFailure, FailedReconnectEndsTheBlockAfterItsBox) {
    StartReaders(1, {QStringLiteral("--fault"), QStringLiteral("restart-after=3,60000")});
    AddReader(0, QStringLiteral("127.0.0.1"));
    for (int i = 0; i < 14; ++i) site.AddAccess(QStringLiteral("127.0.0.1"), 300 + i, "Card");

    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(Commands(0), QStringList({"lock", "set-options", "write-card-block"}));
    EXPECT_EQ(Connections(0), 1);
    EXPECT_EQ(
        run.Lines(QStringLiteral("error")),
        QStringList{QStringLiteral("Failed to connect reader (127.0.0.1). Please retry later!")});
    EXPECT_FALSE(run.Lines(QStringLiteral("status")).contains(QStringLiteral("No response")));
    EXPECT_TRUE(run.HasLine(
        QStringLiteral("stopped: 127.0.0.1: no connection at block 1, reader left locked")));
}

// A site file the run could not write is refused at once, as LogHarvest refuses it: the run
// keeps its claims on the readers there, which a watch waits for before it lets a reader go.
TEST_F(UploadFailure, ReadOnlySiteEndsWithStatusOneBeforeAnyReaderIsContacted) {
    StartReaders(1);
    AddReader(0, QStringLiteral("127.0.0.1"));
    site.AddAccess(QStringLiteral("127.0.0.1"), 5, "Card");
    const site::testing::ReadOnlyPath readOnly(site.DbPath());
    if (!readOnly.Made()) GTEST_SKIP() << readOnly.Trouble();

    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 1) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(
        run.Lines(QStringLiteral("error")),
        QStringList{"site database " + site.DbPath() + ": read-only (" + readOnly.Reason() + ")"});
    EXPECT_EQ(Connections(0), 0);
}

// --- readers rows without what CardLoader reads: the run ends at the first row

struct BadReadersTable {
    const char* name;
    std::function<void(const SiteFixture&)> change;
    const char* error;
};

void PrintTo(const BadReadersTable& c, std::ostream* out) {
    *out << c.name;
}

const BadReadersTable kBadReadersTables[] = {
    {"NoAhead",
     [](const SiteFixture& site) {
         site.Execute(QStringLiteral("ALTER TABLE readers DROP COLUMN ahead"));
     },
     "error: readers row 1 (127.0.0.1): Field 'ahead' not found"},
    {"NoOffset",
     [](const SiteFixture& site) {
         site.Execute(QStringLiteral("ALTER TABLE readers DROP COLUMN \"offset\""));
     },
     "error: readers row 1 (127.0.0.1): Field 'offset' not found"},
    {"NullOffset",
     [](const SiteFixture& site) {
         site.Execute(QStringLiteral("UPDATE readers SET \"offset\" = NULL"));
     },
     "error: readers row 1 (127.0.0.1): offset: Could not convert variant of type (Null) into "
     "type (Double)"},
};

class ReadersTableUpload : public LoaderSite,
                           public ::testing::WithParamInterface<BadReadersTable> {};

TEST_P(ReadersTableUpload, EndsTheRunBeforeAnyReaderIsContacted) {
    StartReaders(1);
    AddReader(0, QStringLiteral("127.0.0.1"));
    GetParam().change(site);
    AddReader(0, QStringLiteral("localhost"));
    site.AddAccess(QStringLiteral("127.0.0.1"), 5, "Card");

    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(run.HasLine(QString::fromUtf8(GetParam().error)))
        << run.stderrLines.join('\n').toStdString();
    EXPECT_TRUE(run.Lines(QStringLiteral("status")).isEmpty());
    EXPECT_EQ(Connections(0), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadersTableUpload, ::testing::ValuesIn(kBadReadersTables),
                         [](const auto& info) { return std::string(info.param.name); });

// --- card lists that cannot be read: the error ends the run and the reader stays locked

struct BadCardList {
    const char* name;
    std::function<void(const SiteFixture&)> fill;
    int blocksWritten;
    const char* error;
};

void PrintTo(const BadCardList& c, std::ostream* out) {
    *out << c.name;
}

void TwelveGoodCards(const SiteFixture& site) {
    for (int i = 0; i < 12; ++i) site.AddAccess(QStringLiteral("127.0.0.1"), 200 + i, "Good");
}

const BadCardList kBadCardLists[] = {
    // The first block is full before the bad row is reached, so it has gone out.
    {"NullCardNoInSecondBlock",
     [](const SiteFixture& site) {
         TwelveGoodCards(site);
         site.AddAccess(QStringLiteral("127.0.0.1"), QVariant(), "No number");
     },
     1, "error: Could not convert variant of type (Null) into type (Integer)"},
    {"TextCardNo",
     [](const SiteFixture& site) {
         site.AddAccess(QStringLiteral("127.0.0.1"), QStringLiteral("12abc"), "Letters");
     },
     0, "error: Could not convert variant of type (String) into type (Integer)"},
    {"FractionalCardNo",
     [](const SiteFixture& site) { site.AddAccess(QStringLiteral("127.0.0.1"), 7.5, "Half"); }, 0,
     "error: Could not convert variant of type (Double) into type (Integer)"},
    {"NoAccessTable",
     [](const SiteFixture& site) { site.Execute(QStringLiteral("DROP TABLE access")); }, 0,
     nullptr},
};

class CardListUpload : public LoaderSite, public ::testing::WithParamInterface<BadCardList> {};

TEST_P(CardListUpload, RaisesAfterCleanUpLeavingTheReaderLocked) {
    StartReaders(2);
    AddReader(0, QStringLiteral("127.0.0.1"));
    AddReader(1, QStringLiteral("localhost"));
    GetParam().fill(site);

    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(static_cast<int>(Blocks(0).size()), GetParam().blocksWritten);
    EXPECT_FALSE(Commands(0).contains(QStringLiteral("unlock")));
    EXPECT_TRUE(Locked(0));
    EXPECT_EQ(Connections(1), 0);

    const QStringList stderrText = run.stderrLines;
    EXPECT_TRUE(
        run.HasLine(QStringLiteral("stopped: 127.0.0.1: card list unreadable, reader left locked")))
        << stderrText.join('\n').toStdString();
    const QStringList errors = run.Lines(QStringLiteral("error"));
    ASSERT_EQ(errors.size(), 1);
    if (GetParam().error) {
        EXPECT_EQ(QStringLiteral("error: ") + errors[0], QString::fromUtf8(GetParam().error));
    }
    // The summary comes once everything is let go, the error report after it.
    EXPECT_LT(stderrText.indexOf(QStringLiteral("stopped: 127.0.0.1: card list unreadable, "
                                                "reader left locked")),
              stderrText.indexOf(QStringLiteral("error: ") + errors[0]));
}

INSTANTIATE_TEST_SUITE_P(Cases, CardListUpload, ::testing::ValuesIn(kBadCardLists),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
