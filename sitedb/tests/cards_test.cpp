// sitedb cards and import-cards: listings, and a CSV file whose bad lines are refused by line
// number while the good ones land.
#include <gtest/gtest.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "site/testing/qt_printers.h"
#include "sitedb_run.h"

namespace {

using sitedb::testing::EngineParamName;
using sitedb::testing::EngineTest;
using sitedb::testing::kEngines;
using sitedb::testing::ToolRun;

// Rowid order lets the expected lists check which rows kept their place as well as what they hold.
const char* const kAccessRows = "SELECT ipaddr, CARDNO, NAME FROM access ORDER BY rowid";

// Each test runs once per engine in kEngines; where a file and a server differ, it asks
// site_.IsFile().
class SitedbCards : public EngineTest {
  protected:
    void SetUp() override {
        site_.CreateDatabase();
        site_.AddReader({"10.0.0.5", "4370"});
        site_.AddReader({"10.0.0.6", "4370"});
    }

    // Each call overwrites the same cards.csv, so a command has to run before the next file is
    // written. The QFile closes on return, which flushes the contents before the tool reads them.
    // EXPECT is used because gtest's ASSERT cannot stand in a function that returns a value.
    QString WriteCsv(const QByteArray& contents) const {
        const QString path = QDir(site_.Dir()).filePath("cards.csv");
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents);
        return path;
    }
};

// The rows go in with the two readers mixed. The listing groups them by reader but keeps the order
// of insertion within each, so 300 stays ahead of 12 and 77 ahead of 5.
TEST_P(SitedbCards, ListsEachReadersCardsInUploadOrder) {
    site_.AddAccess("10.0.0.6", 77, "Zoe");
    site_.AddAccess("10.0.0.5", 300, "Anna Smith");
    site_.AddAccess("10.0.0.5", 12, QVariant());
    site_.AddAccess("10.0.0.6", 5, "Jo");

    ToolRun run = site_.Run({"cards"});
    EXPECT_EQ(run.exitCode, 0);
    // The Null name of card 12 leaves its cell empty, and its line ends without trailing spaces.
    EXPECT_EQ(run.OutLines(),
              QStringList({"ipaddr    CARDNO  NAME", "10.0.0.5     300  Anna Smith",
                           "10.0.0.5      12", "10.0.0.6      77  Zoe", "10.0.0.6       5  Jo"}));
    run = site_.Run({"cards", "10.0.0.6"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList({"ipaddr    CARDNO  NAME", "10.0.0.6      77  Zoe",
                                           "10.0.0.6       5  Jo"}));
}

TEST_P(SitedbCards, NamesShowAsTheReaderShowsThemAndInFullOnRequest) {
    site_.AddAccess("10.0.0.5", 1, QString::fromUtf8("Élise Renée-Dupont"));  // 18 characters
    // Ō and the emoji each come out as one question mark in the short form, while É and € survive.
    site_.AddAccess("10.0.0.5", 2, QString::fromUtf8("Ōta 😀 €"));
    site_.AddAccess("10.0.0.5", 3, QVariant());
    site_.AddAccess("10.0.0.5", 4, 42);
    // A file's column takes any type; a server's NAME is text and never a blob.
    if (site_.IsFile()) site_.AddAccess("10.0.0.5", 5, QByteArray("\x01\x02"));
    ToolRun run = site_.Run({"cards", "10.0.0.5"});
    EXPECT_EQ(run.exitCode, 0);
    // The short form cuts the 18 characters to 16, ending in Dupo, and leaves the cell empty for
    // Null and for a blob. The number 42 is shown as text.
    QStringList shown = {
        "ipaddr    CARDNO  NAME", QString::fromUtf8("10.0.0.5       1  Élise Renée-Dupo"),
        QString::fromUtf8("10.0.0.5       2  ?ta ? €"), "10.0.0.5       3", "10.0.0.5       4  42"};
    if (site_.IsFile()) shown << "10.0.0.5       5";
    EXPECT_EQ(run.OutLines(), shown);
    run = site_.Run({"cards", "10.0.0.5", "--full"});
    EXPECT_EQ(run.exitCode, 0);
    // With --full nothing is cut or replaced, and Null and the blob show in the forms CellText
    // gives them.
    QStringList full = {"ipaddr    CARDNO  NAME",
                        QString::fromUtf8("10.0.0.5       1  Élise Renée-Dupont"),
                        QString::fromUtf8("10.0.0.5       2  Ōta 😀 €"), "10.0.0.5       3  NULL",
                        "10.0.0.5       4  42"};
    if (site_.IsFile()) full << "10.0.0.5       5  x'0102'";
    EXPECT_EQ(run.OutLines(), full);
}

TEST_P(SitedbCards, HostThatIsNeitherListedNorInAccessFails) {
    // A host is matched as a value, never as SQL.
    for (const QString& host : {QStringLiteral("10.0.0.9"), QStringLiteral("x' OR '1'='1")}) {
        // Run with both hosts, the second of which would match every row if it were pasted into
        // the SQL text.
        const ToolRun run = site_.Run({"cards", host});
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.out.isEmpty());
        EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: no reader " + host +
                                              " is listed, and access holds no cards for it"});
    }
    // A listed reader without cards, and cards of a reader no longer listed, are plain lists.
    site_.AddAccess("10.0.0.9", 1, "Anna");
    ToolRun run = site_.Run({"cards", "10.0.0.9"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList({"ipaddr    CARDNO  NAME", "10.0.0.9       1  Anna"}));
    run = site_.Run({"cards", "10.0.0.6"});
    EXPECT_EQ(run.exitCode, 0);
    // With no rows the ipaddr column shrinks to its heading, hence two spaces here where the
    // listing above has four.
    EXPECT_EQ(run.OutLines(), QStringList{"ipaddr  CARDNO  NAME"});
}

// Card 1001 is given to both readers, so a removal that ignored the host would show up as a
// missing row of 10.0.0.6.
TEST_P(SitedbCards, RemoveCardTakesThatCardOfThatReaderOnly) {
    site_.AddAccess("10.0.0.5", 1001, "Anna");
    site_.AddAccess("10.0.0.6", 1001, "Anna");
    site_.AddAccess("10.0.0.5", 1002, "Bo");
    site_.AddAccess("10.0.0.5", 16777221, "Wide");  // kept beyond 24 bits, removable still
    ToolRun run = site_.Run({"remove-card", "10.0.0.5", "1001"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList{"removed card 1001 of 10.0.0.5"});
    run = site_.Run({"remove-card", "10.0.0.5", "16777221"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(site_.Rows(kAccessRows),
              (QList<QStringList>{{"10.0.0.6", "1001", "Anna"}, {"10.0.0.5", "1002", "Bo"}}));

    // Three ways to miss: a card already removed, a reader without that card, and a host written
    // as SQL. Card 1002 does exist, so the last would delete rows if the host were not matched as
    // a value.
    for (const QStringList& command : {QStringList{"remove-card", "10.0.0.5", "1001"},
                                       QStringList{"remove-card", "10.0.0.9", "1002"},
                                       QStringList{"remove-card", "x' OR '1'='1", "1002"}}) {
        run = site_.Run(command);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.ErrLines(),
                  QStringList{"sitedb: card " + command[2] + " is not listed for " + command[1]});
    }
    // The two rows left by the first removals are still there after the three failures.
    EXPECT_EQ(site_.Rows("SELECT count(*) FROM access"), QList<QStringList>{{"2"}});
}

// The table starts with a doubled card, a Null card and a reader the file leaves out, to show that
// sync removes the first two kinds and leaves that reader alone.
TEST_P(SitedbCards, SyncGivesEachNamedReaderExactlyTheFilesCards) {
    site_.AddReader({"10.0.0.7", "4370"});
    site_.AddAccess("10.0.0.5", 1, "Anna");
    site_.AddAccess("10.0.0.5", 2, "Bo");
    site_.AddAccess("10.0.0.5", 3, "Cy");
    site_.AddAccess("10.0.0.5", 2, "Bo");          // a second row of a card
    site_.AddAccess("10.0.0.5", QVariant(), "?");  // unreadable, not in any file
    site_.AddAccess("10.0.0.6", 9, QVariant());
    site_.AddAccess("10.0.0.7", 1, "Keep me");  // not named in the file
    // The file names card 3 before card 1, the reverse of the table, to show that its order does
    // not move kept rows. The doubled quotes stand for single ones, so card 4 is named Ek, "Ed".
    const QString csv = WriteCsv(
        "ipaddr,CARDNO,NAME\n"
        "10.0.0.5,3,Cy\n"
        "10.0.0.5,1,Anna Smith\n"
        "10.0.0.6,9,Dee\n"
        "10.0.0.5,4,\"Ek, \"\"Ed\"\"\"\n"
        "10.0.0.6,10,\n");
    const ToolRun run = site_.Run({"sync-cards", csv});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_TRUE(run.err.isEmpty());
    EXPECT_EQ(run.OutLines(), QStringList({
                                  "renamed 10.0.0.5 card 1 \"Anna\" -> \"Anna Smith\"",
                                  "added 10.0.0.5 card 4 \"Ek, \"Ed\"\"",
                                  "removed 10.0.0.5 card 2 \"Bo\"",
                                  "removed 10.0.0.5 card 2 \"Bo\"",
                                  "removed 10.0.0.5 card NULL \"?\"",
                                  "renamed 10.0.0.6 card 9 NULL -> \"Dee\"",
                                  "added 10.0.0.6 card 10 \"\"",
                                  "synced 2 readers: 2 added, 3 removed, 2 renamed, 1 unchanged",
                              }));
    // Kept cards keep their place in the upload order; new ones come last.
    EXPECT_EQ(site_.Rows(kAccessRows), (QList<QStringList>{{"10.0.0.5", "1", "Anna Smith"},
                                                           {"10.0.0.5", "3", "Cy"},
                                                           {"10.0.0.6", "9", "Dee"},
                                                           {"10.0.0.7", "1", "Keep me"},
                                                           {"10.0.0.5", "4", "Ek, \"Ed\""},
                                                           {"10.0.0.6", "10", ""}}));
    // The same file again changes nothing.
    const ToolRun again = site_.Run({"sync-cards", csv});
    EXPECT_EQ(again.exitCode, 0);
    // The file has five card lines, and after the first sync they match the table exactly.
    EXPECT_EQ(again.OutLines(),
              QStringList{"synced 2 readers: 0 added, 0 removed, 0 renamed, 5 unchanged"});
}

TEST_P(SitedbCards, SyncWithARefusedLineChangesNothing) {
    site_.AddAccess("10.0.0.5", 1, "Anna");
    site_.AddAccess("10.0.0.6", 2, "Bo");
    const QString csv = WriteCsv(
        "10.0.0.5,5,Eve\n"
        "10.0.0.9,1,Carl\n"
        "10.0.0.6,12ab,Dana\n"
        "10.0.0.6,3,Fay\n"
        "10.0.0.6,3,Fay again\n");
    const ToolRun run = site_.Run({"sync-cards", csv});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.out.isEmpty());
    const QString at = csv + ':';
    EXPECT_EQ(run.ErrLines(),
              QStringList({at + "2: refused: reader 10.0.0.9 is not listed in readers",
                           at + "3: refused: CARDNO '12ab' is not a whole number",
                           at + "5: refused: card 3 for 10.0.0.6 repeats line 4",
                           "sitedb: nothing changed: 3 lines of " + csv + " refused"}));
    EXPECT_EQ(site_.Rows(kAccessRows),
              (QList<QStringList>{{"10.0.0.5", "1", "Anna"}, {"10.0.0.6", "2", "Bo"}}));
}

// Each line of the file tries one case, and the numbers beside them are those the messages must
// give. The blank line and the heading count as lines but not as rows.
TEST_P(SitedbCards, ImportRefusesBadLinesByNumberAndStoresTheRest) {
    site_.AddAccess("10.0.0.6", 42, "Already here");
    const QString csv = WriteCsv(
        "\xEF\xBB\xBFipaddr,CARDNO,NAME\r\n"         // 1 heading, after a BOM
        "10.0.0.5,1001,Anna\r\n"                     // 2
        "10.0.0.5, 1002 ,\"Smith, \"\"Bo\"\"\"\r\n"  // 3 quoted comma and quotes
        "\r\n"                                       // 4 blank
        "10.0.0.5,1003\n"                            // 5
        "10.0.0.9,1004,Carl\n"                       // 6
        "10.0.0.5,12ab,Dana\n"                       // 7
        "10.0.0.5,16777216,Eve\n"                    // 8
        "10.0.0.5,-1,Finn\n"                         // 9
        "10.0.0.5,1001,Anna again\n"                 // 10
        "10.0.0.6,42,Twice\n"                        // 11
        "10.0.0.6,\"43,Gil\n"                        // 12
        "10.0.0.6,44,H\xE9l\xE8ne\n"                 // 13 Latin-1, not UTF-8
        ",45,Ivy\n"                                  // 14
        "10.0.0.6,16777215,\xC3\x89lise Ren\xC3\xA9"
        "e-Dupont\n"       // 15 the largest card number
        "10.0.0.6,0,\n");  // 16 no name
    const ToolRun run = site_.Run({"import-cards", csv});
    // Refused rows make the status 1 even though other cards were stored.
    EXPECT_EQ(run.exitCode, 1);
    const QString at = csv + ':';
    EXPECT_EQ(run.ErrLines(),
              QStringList({
                  at + "5: refused: expected 3 fields (ipaddr,CARDNO,NAME), found 2",
                  at + "6: refused: reader 10.0.0.9 is not listed in readers",
                  at + "7: refused: CARDNO '12ab' is not a whole number",
                  at + "8: refused: CARDNO 16777216 is outside 0..16777215 (a reader keeps 24 "
                       "bits of it)",
                  at + "9: refused: CARDNO -1 is outside 0..16777215 (a reader keeps 24 bits of "
                       "it)",
                  at + "10: refused: card 1001 for 10.0.0.5 repeats line 2",
                  at + "11: refused: card 42 is already listed for 10.0.0.6",
                  at + "12: refused: a quoted field is not closed",
                  at + "13: refused: not UTF-8 text",
                  at + "14: refused: ipaddr is empty",
                  at + "15: warning: NAME 'Élise Renée-Dupont' is longer than the 16 characters "
                       "a reader keeps: the reader shows 'Élise Renée-Dupo'",
              }));
    EXPECT_EQ(run.OutLines(), QStringList{"imported 4 cards, refused 10 rows"});
    EXPECT_EQ(site_.Rows(kAccessRows),
              (QList<QStringList>{{"10.0.0.6", "42", "Already here"},
                                  {"10.0.0.5", "1001", "Anna"},
                                  {"10.0.0.5", "1002", "Smith, \"Bo\""},
                                  {"10.0.0.6", "16777215", "Élise Renée-Dupont"},
                                  {"10.0.0.6", "0", ""}}));
}

// The last name holds SQL that would drop the table if it were pasted into a statement; it has to
// come back as plain text. The warning about its length leaves the status at 0.
TEST_P(SitedbCards, CleanFileImportsEverythingWithStatusZero) {
    const QString csv = WriteCsv(
        "10.0.0.5,1,Anna\n10.0.0.6,1,Anna\n10.0.0.6,2,x'); DROP TABLE "
        "access; --\n");
    const ToolRun run = site_.Run({"import-cards", csv});
    EXPECT_EQ(run.exitCode, 0);
    // A name is stored whole; the reader shows its first 16 characters.
    EXPECT_EQ(
        run.ErrLines(),
        QStringList{csv + ":3: warning: NAME 'x'); DROP TABLE access; --' is longer than the 16 "
                          "characters a reader keeps: the reader shows 'x'); DROP TABLE '"});
    EXPECT_EQ(run.OutLines(), QStringList{"imported 3 cards, refused 0 rows"});
    EXPECT_EQ(site_.Rows(kAccessRows),
              (QList<QStringList>{{"10.0.0.5", "1", "Anna"},
                                  {"10.0.0.6", "1", "Anna"},
                                  {"10.0.0.6", "2", "x'); DROP TABLE access; --"}}));
}

// The message carries the system's own reason, and access still has no rows afterwards.
TEST_P(SitedbCards, MissingFileFailsBeforeTheDatabaseIsTouched) {
    const ToolRun run = site_.Run({"import-cards", "nowhere.csv"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: cannot read nowhere.csv: No such file or "
                                          "directory"});
    EXPECT_EQ(site_.Rows("SELECT count(*) FROM access"), QList<QStringList>{{"0"}});
}

// Every change of the card commands leaves its rows in the audit trail, in its own
// transaction; a change refused leaves none.
TEST_P(SitedbCards, EachChangeLeavesItsRowInTheAuditTrail) {
    // A newly created file has no audit table until upgrade adds it, while a server's database
    // already has one.
    if (site_.IsFile()) {
        ASSERT_EQ(site_.Run({"upgrade"}).exitCode, 0);
    }
    // Put in by the fixture and not by a command, so the trail holds no row for its arrival, only
    // for its removal below.
    site_.AddAccess("10.0.0.6", 7, "Gus");
    ASSERT_EQ(site_.Run({"import-cards", WriteCsv("10.0.0.5,1,Anna\n10.0.0.5,2,Bo\n")}).exitCode,
              0);
    // Against the cards just imported, this file renames card 1, adds card 3 and drops card 2, so
    // one sync leaves three rows.
    ASSERT_EQ(site_.Run({"sync-cards", WriteCsv("10.0.0.5,1,Anna B.\n10.0.0.5,3,Cy\n")}).exitCode,
              0);
    ASSERT_EQ(site_.Run({"remove-card", "10.0.0.6", "7"}).exitCode, 0);
    // Refused: nothing changed, nothing told.
    EXPECT_EQ(site_.Run({"sync-cards", WriteCsv("10.0.0.5,4,Di\n10.0.0.9,5,Ed\n")}).exitCode, 1);
    EXPECT_EQ(site_.Run({"remove-card", "10.0.0.6", "7"}).exitCode, 1);

    const ToolRun run = site_.Run({"audit", "--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err.toStdString();
    const QJsonArray rows = QJsonDocument::fromJson(run.out.toUtf8()).array();
    QStringList told;
    for (const QJsonValue row : rows) {
        const QJsonObject object = row.toObject();
        // A change made from the command line has no address but does name a user. The time is
        // compared by its date alone, as the exact moment cannot be known.
        EXPECT_TRUE(object["address"].isNull());
        EXPECT_FALSE(object["user"].toString().isEmpty());
        EXPECT_TRUE(object["at"].toString().startsWith(QDate::currentDate().toString(Qt::ISODate)));
        // Spells out null so that a missing value can be told from an empty text in the joined
        // lines.
        const auto text = [&](const char* key) {
            return object[key].isNull() ? QStringLiteral("null")
                                        : object[key].toVariant().toString();
        };
        told << QStringList{text("action"), text("reader"), text("card"), text("before"),
                            text("after")}
                    .join(' ');
    }
    // Rows come in the order the changes were made: two from the import, three from the sync and
    // one from the removal. Null before means a card added, null after a card removed.
    EXPECT_EQ(told, QStringList({"import 10.0.0.5 1 null Anna", "import 10.0.0.5 2 null Bo",
                                 "sync 10.0.0.5 1 Anna Anna B.", "sync 10.0.0.5 3 null Cy",
                                 "sync 10.0.0.5 2 Bo null", "remove 10.0.0.6 7 Gus null"}));
    // A date far ahead matches no row, which leaves the bare heading.
    const ToolRun table = site_.Run({"audit", "--since", "2999-01-01"});
    EXPECT_EQ(table.exitCode, 0);
    EXPECT_EQ(table.OutLines(),
              QStringList{"at  user  address  action  reader  card  before  after"});
    // A date that cannot be read exits with 2, where the refused changes above exit with 1.
    EXPECT_EQ(site_.Run({"audit", "--since", "yesterday"}).exitCode, 2);
}

TEST_P(SitedbCards, ASiteWithoutTheAuditTrailChangesItsCardsAndSaysSo) {
    // Brings a server to the state a new file is already in, so both engines go through the same
    // steps.
    if (!site_.IsFile()) site_.Execute("DROP TABLE audit");
    // The card commands work without the trail; the audit command is the one that fails.
    EXPECT_EQ(site_.Run({"import-cards", WriteCsv("10.0.0.5,1,Anna\n")}).exitCode, 0);
    EXPECT_EQ(site_.Rows("SELECT count(*) FROM access"), QList<QStringList>{{"1"}});
    const ToolRun run = site_.Run({"audit"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: " + site_.Site() +
                                          " keeps no audit trail: it has no table audit (sitedb "
                                          "upgrade adds it)"});
}

// Without this the tests above would not run for any engine. EngineParamName supplies the ending
// of each test's name.
INSTANTIATE_TEST_SUITE_P(Engine, SitedbCards, ::testing::ValuesIn(kEngines), EngineParamName());

}  // namespace
