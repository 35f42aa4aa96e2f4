// CardLoader serving readers side by side (--jobs N): each reader gets its own cards, in the
// blocks and requests of a run of its own, and every line says which reader it is about.
#include <gtest/gtest.h>

#include <set>

#include "loader_site.h"

namespace {

using site::testing::LoopbackSpelling;
using site::testing::RunResult;
using cardloader::testing::BlockPayloadHex;
using cardloader::testing::EntryHex;
using cardloader::testing::LoaderOnEngines;

constexpr int kReaders = 20;

// From no card at all (one empty block) to 29 cards (three blocks), on both sides of a block's
// twelve.
int CardsOf(int reader) {
    // Reader 1 gets 7 cards, reader 5 gets 35 % 30 = 5, reader 6 exactly 12 and reader 17 the
    // largest count, 29. As 7 and 30 share no factor, no two of the twenty readers have the same
    // count.
    return (reader * 7) % 30;
}

// The list always ends in an empty entry: twelve cards take a second block.
int BlocksFor(int cards) {
    // Integer division: 0 cards give 0 + 1 = 1 block, 12 give 1 + 1 = 2, and 29 give 2 + 1 = 3.
    return cards / 12 + 1;
}

// The lines that begin with "PREFIX: HOST: ", without "PREFIX: HOST: ".
QStringList ReaderLines(const RunResult& run, const QString& prefix, const QString& host) {
    QStringList lines;
    for (const QString& line : run.Lines(prefix)) {
        // Matching the host together with its ": " keeps a host that merely begins another host's
        // text from collecting that one's lines.
        if (line.startsWith(host + QStringLiteral(": "))) lines << line.mid(host.size() + 2);
    }
    return lines;
}

// Readers served at once may finish in any order, so the summaries are sorted here and the
// expected ones are sorted the same way before the two are compared.
QStringList SortedSummaries(const RunResult& run) {
    QStringList lines;
    for (const QString& line : run.stderrLines) {
        if (line.startsWith(QLatin1String("done: ")) || line.startsWith(QLatin1String("stopped: ")))
            lines << line;
    }
    lines.sort();
    return lines;
}

using ConcurrentUpload = LoaderOnEngines;

TEST_P(ConcurrentUpload, TwentyReadersAtOnceEachGetTheirOwnCards) {
    StartReaders(kReaders);
    for (int k = 0; k < kReaders; ++k) AddReader(k, LoopbackSpelling(k));
    // The readers' rows of `access` interleaved.
    std::vector<QStringList> entries(kReaders);
    // The bound of 30 is one above the largest count, so every reader's cards are all added. A
    // reader drops out of the rounds once i reaches its count.
    for (int i = 0; i < 30; ++i) {
        for (int k = 0; k < kReaders; ++k) {
            if (i >= CardsOf(k)) continue;
            // Reader 3's card 4 is number 4004. With i below 30 the readers' ranges never overlap,
            // so a card that lands at the wrong reader shows up in the payload comparison.
            const qint64 cardNo = 1000 * (k + 1) + i;
            const QString name = QStringLiteral("R%1 card %2").arg(k).arg(i);
            site.AddAccess(LoopbackSpelling(k), cardNo, name);
            entries[static_cast<std::size_t>(k)] << EntryHex(cardNo, name);
        }
    }

    // As many jobs as readers, so that all twenty may be served together. Run also stops the
    // simulator, which is what makes the recorded requests below available.
    const RunResult run = Run({QStringLiteral("--jobs"), QStringLiteral("20")});
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);

    QStringList summaries;
    for (int k = 0; k < kReaders; ++k) {
        const QString host = LoopbackSpelling(k);
        const int cards = CardsOf(k);
        const int blocks = BlocksFor(cards);
        SCOPED_TRACE(
            QStringLiteral("reader %1 (%2), %3 cards").arg(k).arg(host).arg(cards).toStdString());
        QStringList expected{QStringLiteral("lock"), QStringLiteral("set-options")};
        for (int b = 0; b < blocks; ++b) expected << QStringLiteral("write-card-block");
        expected << QStringLiteral("unlock");
        EXPECT_EQ(Commands(k), expected);
        const auto written = Blocks(k);
        // Must end the test on a mismatch, because the loop below indexes written up to blocks.
        ASSERT_EQ(static_cast<int>(written.size()), blocks);
        for (int b = 0; b < blocks; ++b) {
            EXPECT_EQ(written[b].block, b);
            // Every block has to arrive on the reader's first connection, so a reconnect during
            // the upload fails the test.
            EXPECT_EQ(written[b].connection, 1);
            // Reader 2 has 14 cards: block 1 expects entries 12 and 13 and ten empty ones. For
            // reader 6, with 12 cards, mid(12, 12) is an empty list and block 1 is all empty
            // entries.
            EXPECT_EQ(written[b].payload,
                      BlockPayloadHex(b, entries[static_cast<std::size_t>(k)].mid(12 * b, 12)))
                << "block " << b;
        }
        EXPECT_FALSE(Locked(k));
        summaries << QStringLiteral("done: %1: %2 card%3 in %4 block%5")
                         .arg(host)
                         .arg(cards)
                         .arg(cards == 1 ? "" : "s")
                         .arg(blocks)
                         .arg(blocks == 1 ? "" : "s") +
                     (cards == 0 ? QStringLiteral(", card list emptied") : QString());
        // The first status text of a reader is its host again, after the host prefix that
        // ReaderLines has cut off.
        EXPECT_EQ(ReaderLines(run, QStringLiteral("status"), host),
                  (QStringList{host, QStringLiteral("Locking"), QStringLiteral("Set Options"),
                               QStringLiteral("Uploading"), QStringLiteral("UnLocking")}));
        const QStringList progress = ReaderLines(run, QStringLiteral("progress"), host);
        ASSERT_FALSE(progress.isEmpty());
        EXPECT_EQ(progress.first(), QStringLiteral("Uploading Access Table: 0%"));
        // A reader without cards is held only to the opening 0% line.
        if (cards > 0) {
            EXPECT_EQ(progress.last(), QStringLiteral("Uploading Access Table: 100%"));
        }
    }
    summaries.sort();
    EXPECT_EQ(SortedSummaries(run), summaries);

    std::set<QString> hosts;
    for (int k = 0; k < kReaders; ++k) hosts.insert(LoopbackSpelling(k));
    for (const QString& prefix : {QStringLiteral("status"), QStringLiteral("progress")}) {
        for (const QString& line : run.Lines(prefix)) {
            // The text before the first ": " must be a known host. This catches lines that name no
            // reader, which the per-reader checks above would pass over.
            EXPECT_TRUE(hosts.count(line.section(QStringLiteral(": "), 0, 0)))
                << prefix.toStdString() << ": " << line.toStdString();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ConcurrentUpload,
                         ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
