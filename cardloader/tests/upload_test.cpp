// CardLoader end to end: the program run headless on a copy of itself against the reader
// simulator, checked on the bytes each reader received.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QVariant>
#include <vector>

#include "cardlink/tests/closed_port.h"
#include "loader_site.h"

namespace {

using cardloader::testing::BlockPayloadHex;
using cardloader::testing::EntryHex;
using cardloader::testing::LoaderOnEngines;
using cardloader::testing::LoaderSite;
using site::testing::RunResult;

// Different texts for the simulator's one address, so that each reader has rows of its own in
// `access`, which selects by the text.
struct CountCase {
    QString host;
    int cards;
    int blocks;
    const char* summary;
};

const CountCase kCounts[] = {
    {QStringLiteral("127.0.0.1"), 0, 1, "done: 127.0.0.1: 0 cards in 1 block, card list emptied"},
    {QStringLiteral("localhost"), 11, 2, "done: localhost: 11 cards in 2 blocks"},
    {QStringLiteral("127.1"), 12, 2, "done: 127.1: 12 cards in 2 blocks"},
    {QStringLiteral("127.0.1"), 13, 2, "done: 127.0.1: 13 cards in 2 blocks"},
    {QStringLiteral("2130706433"), 25, 3, "done: 2130706433: 25 cards in 3 blocks"},
};

// The per-reader summary lines, in the order printed.
QStringList Summaries(const RunResult& run) {
    QStringList lines;
    for (const QString& line : run.stderrLines) {
        if (line.startsWith(QLatin1String("done: ")) || line.startsWith(QLatin1String("stopped: ")))
            lines << line;
    }
    return lines;
}

using UploadRun = LoaderOnEngines;

TEST_P(UploadRun, WritesEachReaderItsOwnCardsTwelveToABlock) {
    const int readers = static_cast<int>(std::size(kCounts));
    StartReaders(readers);
    // A reader that cannot be reached first: the run goes on to the others. It shares its host
    // with the first reader, and so do their lines their port.
    const testpeer::ClosedPort refusing;
    const QString closed = QString::number(refusing.Port());
    site.AddReader({QStringLiteral("127.0.0.1"), closed});
    for (int k = 0; k < readers; ++k) AddReader(k, kCounts[k].host);

    // Rows of the readers interleaved, and rows of a host that no reader has.
    std::vector<QStringList> entries(readers);
    for (int i = 0; i < 25; ++i) {
        for (int k = 0; k < readers; ++k) {
            if (i >= kCounts[k].cards) continue;
            const qint64 cardNo = 1000 * (k + 1) + i;
            const QString name = QStringLiteral("R%1 card %2").arg(k).arg(i);
            site.AddAccess(kCounts[k].host, cardNo, name);
            entries[k] << EntryHex(cardNo, name);
        }
        site.AddAccess(QStringLiteral("192.0.2.7"), 9000 + i, QStringLiteral("elsewhere"));
    }

    site.AddHistoryTables();
    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 4);  // the first row names no reader that listens

    QStringList summaries{"stopped: 127.0.0.1:" + closed + ": no connection (connection refused)"};
    for (int k = 0; k < readers; ++k) {
        const CountCase& c = kCounts[k];
        SCOPED_TRACE(QStringLiteral("%1 cards").arg(c.cards).toStdString());
        QStringList expected{QStringLiteral("lock"), QStringLiteral("set-options")};
        for (int b = 0; b < c.blocks; ++b) expected << QStringLiteral("write-card-block");
        expected << QStringLiteral("unlock");
        EXPECT_EQ(Commands(k), expected);
        EXPECT_EQ(Request(k, QStringLiteral("set-options")).value("payload").toString(),
                  QStringLiteral("00080400"));

        const auto blocks = Blocks(k);
        ASSERT_EQ(static_cast<int>(blocks.size()), c.blocks);
        for (int b = 0; b < c.blocks; ++b) {
            EXPECT_EQ(blocks[b].block, b);
            EXPECT_EQ(blocks[b].connection, 1);
            EXPECT_EQ(blocks[b].payload, BlockPayloadHex(b, entries[k].mid(12 * b, 12)))
                << "block " << b;
        }
        EXPECT_FALSE(Locked(k));
        summaries << QString::fromUtf8(c.summary)
                         .replace(QStringLiteral("127.0.0.1:"), "127.0.0.1:" + Port(k) + ':');
    }
    // No cards: one block of nothing but empty entries, as a 273-byte long frame.
    EXPECT_EQ(Blocks(0).at(0).frame, QStringLiteral("e600000901") + QStringLiteral("0000") +
                                         QString(528, QLatin1Char('f')) + QStringLiteral("feeb"));

    EXPECT_EQ(Summaries(run), summaries);

    const QStringList status = run.Lines(QStringLiteral("status"));
    const QStringList oneReader{kCounts[4].host, QStringLiteral("Locking"),
                                QStringLiteral("Set Options"), QStringLiteral("Uploading"),
                                QStringLiteral("UnLocking")};
    EXPECT_EQ(status.mid(status.size() - oneReader.size()), oneReader);
    EXPECT_FALSE(status.contains(QStringLiteral("No response")));
    EXPECT_TRUE(run.HasLine(QStringLiteral("progress: Uploading Access Table: 100%")));

    // The history: CardLoader's counts, LogHarvest's left Null.
    EXPECT_EQ(site.Rows("SELECT program, status, readers, done, stopped, skipped FROM runs"),
              (std::vector<QStringList>{{"CardLoader", "4", "6", "5", "1", "0"}}));
    QStringList visits;
    for (const QStringList& row :
         site.Rows("SELECT ipaddr, outcome, cards, blocks, reported, read, stored, cleared FROM "
                   "reader_visits ORDER BY started, ipaddr")) {
        visits << row.join(' ');
    }
    visits.sort();
    QStringList expectedVisits{"127.0.0.1 stopped 0 0 NULL NULL NULL NULL"};
    for (const CountCase& c : kCounts) {
        expectedVisits << QStringLiteral("%1 done %2 %3 NULL NULL NULL NULL")
                              .arg(c.host)
                              .arg(c.cards)
                              .arg(c.blocks);
    }
    expectedVisits.sort();
    EXPECT_EQ(visits, expectedVisits);
}

// --- names and card numbers

struct CardRow {
    QVariant cardNo;
    QVariant name;
    const char* entryHex;
    const char* decodedName;  // as the simulator reads the name bytes back
};

const CardRow kCards[] = {
    {1, QStringLiteral("Ann"), "01000001ffff416e6e20202020202020202020202020", "Ann"},
    {(1 << 24) + 5, QStringLiteral("ABCDEFGHIJKLMNOPQRST"),
     "01000005ffff4142434445464748494a4b4c4d4e4f50", "ABCDEFGHIJKLMNOP"},
    {3, QVariant(), "01000003ffff20202020202020202020202020202020", ""},
    {4, QStringLiteral("Zoë Œrsted"), "01000004ffff5a6feb208c7273746564202020202020", "Zoë Œrsted"},
    {5, QStringLiteral("Łukasz 中 Nowak"), "01000005ffff3f756b61737a203f204e6f77616b2020",
     "?ukasz ? Nowak"},
    // A value that is no text at all: the card goes in without a name.
    {6, QByteArray("\x01\x02", 2), "01000006ffff20202020202020202020202020202020", ""},
};

TEST_P(UploadRun, WritesNamesInWindows1252AndTheLow24BitsOfCardNumbers) {
    StartReaders(1);
    AddReader(0, QStringLiteral("127.0.0.1"));
    // A server's text column holds text alone: a value that is no text is a file's case.
    std::vector<CardRow> cards;
    for (const CardRow& card : kCards) {
        const bool text = card.name.typeId() != QMetaType::QByteArray;
        if (text || site.Engine() == site::testing::SiteEngine::SQLite) cards.push_back(card);
    }
    QStringList entries;
    for (const CardRow& card : cards) {
        site.AddAccess(QStringLiteral("127.0.0.1"), card.cardNo, card.name);
        entries << QString::fromLatin1(card.entryHex);
    }

    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(Blocks(0).size(), 1u);
    EXPECT_EQ(Blocks(0)[0].payload, BlockPayloadHex(0, entries));

    const QJsonArray memory = sim.ReaderState(0).value("cardMemory").toArray();
    ASSERT_EQ(memory.size(), 1);
    const QJsonArray stored = memory[0].toObject().value("entries").toArray();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[static_cast<qsizetype>(i)].toObject().value("name").toString(),
                  QString::fromUtf8(cards[i].decodedName).leftJustified(16));
    }
    EXPECT_TRUE(stored[static_cast<qsizetype>(cards.size())].toObject().value("empty").toBool());
}

TEST_P(UploadRun, WritesSpacesForNamesWhenAccessHasNoNameColumn) {
    StartReaders(1);
    AddReader(0, QStringLiteral("127.0.0.1"));
    site.Execute(QStringLiteral("ALTER TABLE access DROP COLUMN NAME"));
    site.Execute(QStringLiteral("INSERT INTO access (ipaddr, CARDNO) VALUES ('127.0.0.1', 77)"));

    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(Blocks(0).size(), 1u);
    EXPECT_EQ(Blocks(0)[0].payload, BlockPayloadHex(0, {EntryHex(77, QString())}));
    EXPECT_FALSE(Locked(0));
}

// The host text goes to the database as a bound value: quotes in it select nothing but the
// rows that hold exactly that text. The name is made to resolve to the simulator by a stand-in
// for the system's name lookup, loaded into the program.
TEST_P(UploadRun, MatchesAHostWithSqlMetacharactersLiterally) {
    const QString host = QStringLiteral("door' OR '1'='1");
    StartReaders(1);
    AddReader(0, host);
    site.AddAccess(host, 11, QStringLiteral("Inside"));
    site.AddAccess(QStringLiteral("door"), 12, QStringLiteral("Outside"));
    site.AddAccess(QStringLiteral("door' OR '1'='2"), 13, QStringLiteral("Near miss"));
    site.AddAccess(host, 14, QStringLiteral("Inside too"));

    QProcessEnvironment environment = site::testing::SiteFixture::OffscreenEnvironment();
    environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(RESOLVER_SHIM));
    environment.insert(QStringLiteral("TEST_RESOLVE_NAME"), host);
    environment.insert(QStringLiteral("TEST_RESOLVE_ADDRESS"), QStringLiteral("127.0.0.1"));
    // A sanitized build wants its runtime loaded first; the stand-in does not use it.
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
                       environment.value(QStringLiteral("ASAN_OPTIONS")) +
                           QStringLiteral(":verify_asan_link_order=0"));

    const RunResult run = Run(environment);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(Blocks(0).size(), 1u);
    EXPECT_EQ(Blocks(0)[0].payload,
              BlockPayloadHex(0, {EntryHex(11, QStringLiteral("Inside")),
                                  EntryHex(14, QStringLiteral("Inside too"))}));
    EXPECT_TRUE(
        run.HasLine(QStringLiteral("done: ") + host + QStringLiteral(": 2 cards in 1 block")));
}

// --- the order of the cards

// Cards go out in the order their rows were added to `access`, whatever their numbers, and a
// row that was changed later keeps its place: on a server, whose tables have no order of their
// own, a changed row would otherwise come last.
// Readers at several ports of one host are named with their port; a host listed once keeps
// its plain name. `access` still selects the cards by the host alone.
TEST_F(LoaderSite, ReadersSharingAHostAreNamedWithTheirPort) {
    StartReaders(3);
    const testpeer::ClosedPort refusing;
    const QString closed = QString::number(refusing.Port());
    AddReader(0, QStringLiteral("127.0.0.1"));
    AddReader(1, QStringLiteral("127.0.0.1"));
    site.AddReader({QStringLiteral("127.0.0.1"), closed});
    AddReader(2, QStringLiteral("localhost"));
    site.AddAccess(QStringLiteral("127.0.0.1"), 1001, QStringLiteral("Ann"));

    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 4);
    EXPECT_EQ(Summaries(run),
              (QStringList{"done: 127.0.0.1:" + Port(0) + ": 1 card in 1 block",
                           "done: 127.0.0.1:" + Port(1) + ": 1 card in 1 block",
                           "stopped: 127.0.0.1:" + closed + ": no connection (connection refused)",
                           "done: localhost: 0 cards in 1 block, card list emptied"}));
    EXPECT_EQ(run.Lines(QStringLiteral("status")).first(), "127.0.0.1:" + Port(0));
}

TEST_P(UploadRun, SendsCardsInTheOrderTheirRowsWereAdded) {
    StartReaders(1);
    AddReader(0, QStringLiteral("127.0.0.1"));
    const qint64 cards[] = {30, 10, 50, 20, 40};
    for (const qint64 card : cards) {
        site.AddAccess(QStringLiteral("127.0.0.1"), card, QStringLiteral("Card %1").arg(card));
    }
    site.Execute(QStringLiteral("UPDATE access SET name = 'First' WHERE cardno = 30"));

    const RunResult run = Run();
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    QStringList entries{EntryHex(30, QStringLiteral("First"))};
    for (const qint64 card : {10, 50, 20, 40}) {
        entries << EntryHex(card, QStringLiteral("Card %1").arg(card));
    }
    ASSERT_EQ(Blocks(0).size(), 1u);
    EXPECT_EQ(Blocks(0)[0].payload, BlockPayloadHex(0, entries));
}

// --- the readers chosen

// --reader serves the rows it names alone: a host each row of it, HOST:PORT that row. A reader
// no row lists is refused before any is contacted.
TEST_P(UploadRun, WritesOnlyTheReadersItIsGiven) {
    StartReaders(3);
    AddReader(0, QStringLiteral("127.0.0.1"));
    AddReader(1, QStringLiteral("localhost"));
    AddReader(2, QStringLiteral("127.0.0.1"));
    site.AddAccess(QStringLiteral("localhost"), 7, QStringLiteral("Seven"));
    site.AddHistoryTables();
    const auto contacts = [&] {
        EXPECT_TRUE(sim.Snapshot()) << sim.ErrorText().toStdString();
        return QList<int>{Connections(0), Connections(1), Connections(2)};
    };
    const QString second = QStringLiteral("localhost:") + Port(1);
    RunResult run = site.Run({"--reader", second, "--reader", "127.0.0.1:1"});
    EXPECT_EQ(run.exitCode, 2);
    ASSERT_EQ(run.stderrLines.size(), 1) << run.stderrLines.join('\n').toStdString();
    EXPECT_TRUE(run.stderrLines[0].startsWith("usage: cardloader [--db SITE]"));
    EXPECT_TRUE(run.stderrLines[0].endsWith(" (--reader 127.0.0.1:1: no row of readers lists it)"))
        << run.stderrLines[0].toStdString();
    EXPECT_EQ(contacts(), (QList<int>{0, 0, 0}));
    EXPECT_EQ(site.Rows("SELECT count(*) FROM runs"), std::vector<QStringList>{{"0"}});

    run = site.Run({"--reader", second});
    EXPECT_EQ(run.exitCode, 0) << run.stderrLines.join('\n').toStdString();
    EXPECT_EQ(contacts(), (QList<int>{0, 1, 0}));
    EXPECT_EQ(run.Lines("done"), QStringList{"localhost: 1 card in 1 block"});
    ASSERT_EQ(Blocks(1).size(), 1u);
    EXPECT_EQ(Blocks(1)[0].payload, BlockPayloadHex(0, {EntryHex(7, QStringLiteral("Seven"))}));

    run = site.Run({"--reader", "127.0.0.1"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(contacts(), (QList<int>{1, 1, 1}));
    EXPECT_EQ(site.Rows("SELECT readers FROM runs ORDER BY run_id"),
              (std::vector<QStringList>{{"1"}, {"2"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, UploadRun, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace
