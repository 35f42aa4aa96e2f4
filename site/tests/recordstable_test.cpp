/*
 * Checks how a site's records table is searched and added to, by single rows and by whole pages,
 * on both engines or on an SQLite file alone. A test makes its tables through a SiteFixture, then
 * opens a SiteDatabase and a RecordsTable over it; the tables have to come first, because a
 * RecordsTable raises when its table is missing. Rows go in through the RecordsTable and are read
 * back through the fixture, so the comparison is with what the database really holds. Key, Row and
 * Stored turn one second and card into a look-up key, a row to insert and the row expected back.
 */
#include "site/recordstable.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>

#include "site/sitedatabase.h"
#include "site/siteengine.h"
#include "site/testing/pg_database.h"
#include "site/testing/read_only_path.h"
#include "site/testing/site_fixture.h"

namespace {

using site::DatabaseError;
using site::RecordsTable;
using site::SiteDatabase;
using site::testing::RecordRow;
using site::testing::SiteEngine;
using site::testing::SiteFixture;
using cardlink::EncodeDateTime;

// Hands the four columns by name to the single-row Insert and drops its answer, so a test that
// must know whether the row was new calls Insert itself.
void Store(RecordsTable& records, cardlink::TDateTime time, std::int32_t card,
           const QString& reader, int mode) {
    records.Insert({{QStringLiteral("RECTIME"), site::RecTimeText(time)},
                    {QStringLiteral("CARDNO"), card},
                    {QStringLiteral("READER"), reader},
                    {QStringLiteral("MODE"), mode}});
}

// Counts the indexes on records over a connection of its own, so the number comes from the file's
// schema and not from the RecordsTable under test. It stays -1 when the query gives no row, which
// no test expects.
int IndexCount(const SiteFixture& site) {
    int count = -1;
    const QString name = QStringLiteral("index-count");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(site.DbPath());
        db.open();
        QSqlQuery query(db);
        query.exec(QStringLiteral(
            "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 'records'"));
        if (query.next()) count = query.value(0).toInt();
    }
    // Qt wants no QSqlDatabase or QSqlQuery left on a connection when its name is removed, which
    // is why both live in the block above.
    QSqlDatabase::removeDatabase(name);
    return count;
}

TEST(RecTimeText, LocalTimeWithWholeSeconds) {
    EXPECT_EQ(site::RecTimeText(EncodeDateTime(2024, 2, 29, 23, 59, 58)),
              QStringLiteral("2024-02-29 23:59:58"));
    // Every part but the year is a single digit here, so a missing leading zero would show.
    EXPECT_EQ(site::RecTimeText(EncodeDateTime(2001, 1, 2, 3, 4, 5)),
              QStringLiteral("2001-01-02 03:04:05"));
}

// The records as both engines keep them.
class RecordsOnEngines : public ::testing::TestWithParam<SiteEngine> {
  protected:
    RecordsOnEngines() : site(QString(), GetParam()) {}
    // Opens on demand and not in the constructor, so that a test can make its tables and rows
    // first. The text goes through Parse because it may name a file or a server.
    SiteDatabase Open() const { return SiteDatabase(site::SiteAddress::Parse(site.DbPath())); }
    // The member has the namespace's name; a name before :: is looked up among namespaces and
    // types only, so site::SiteAddress still finds the namespace.
    SiteFixture site;
};

INSTANTIATE_TEST_SUITE_P(Engines, RecordsOnEngines, ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

TEST_P(RecordsOnEngines, MissingTableRaises) {
    // An unrelated table puts a database there to open, so that Open succeeds and the RecordsTable
    // constructor is the one to raise.
    site.Execute(QStringLiteral("CREATE TABLE readers (ipaddr text)"));
    SiteDatabase db = Open();
    EXPECT_THROW(RecordsTable records(db), DatabaseError);
}

TEST(RecordsTable, MakesTheLookupIndexOnceOnly) {
    SiteFixture site;
    site.CreateDatabase();
    {
        SiteDatabase db(site.DbPath());
        // CreateDatabase leaves records without the look-up index, as the read-only test further
        // down shows, so the one index counted afterwards was made by this constructor.
        RecordsTable records(db);
        EXPECT_TRUE(records.HasLookupIndex());
    }
    EXPECT_EQ(IndexCount(site), 1);

    SiteFixture other;
    other.CreateDatabase();
    // This index has another name and a third column, but it begins with the time and the card and
    // so serves the look-up as well. The count stays at 1: the table must not add a second one.
    other.Execute(QStringLiteral("CREATE INDEX by_time_card ON records (rectime, cardno, mode)"));
    {
        SiteDatabase db(other.DbPath());
        RecordsTable records(db);
    }
    EXPECT_EQ(IndexCount(other), 1);
}

TEST_P(RecordsOnEngines, LocateMatchesTimeAndCardExactly) {
    site.CreateDatabase();
    site.AddRecord({"2024-05-06 07:08:09", 1234, "other-reader", 1});
    SiteDatabase db = Open();
    RecordsTable records(db);
    const auto time = EncodeDateTime(2024, 5, 6, 7, 8, 9);
    EXPECT_TRUE(records.Locate(time, 1234));
    // Three near misses: the next card, the next second, and the same minute without its seconds.
    // A match on one column alone, or on the minute, would be caught here.
    EXPECT_FALSE(records.Locate(time, 1235));
    EXPECT_FALSE(records.Locate(EncodeDateTime(2024, 5, 6, 7, 8, 10), 1234));
    EXPECT_FALSE(records.Locate(EncodeDateTime(2024, 5, 6, 7, 8), 1234));
}

TEST_P(RecordsOnEngines, InsertedRowsAreCommittedAtOnceAndFoundAgain) {
    site.CreateDatabase();
    SiteDatabase db = Open();
    RecordsTable records(db);
    const auto time = EncodeDateTime(2023, 12, 31, 23, 59, 59);
    // No BeginWrite comes first, so the insert has to commit by itself.
    Store(records, time, 16777215, QStringLiteral("10.0.0.2"), 2);
    EXPECT_TRUE(records.Locate(time, 16777215));
    // Another connection sees the row while this one is still open: it is committed.
    const std::vector<RecordRow> expected{{"2023-12-31 23:59:59", 16777215, "10.0.0.2", 2}};
    EXPECT_EQ(site.Records(), expected);
}

TEST_P(RecordsOnEngines, StoresARecordOnlyOnceWhateverTheOrderOfItsColumns) {
    site.CreateDatabase();
    SiteDatabase db = Open();
    RecordsTable records(db);
    const QString time = site::RecTimeText(EncodeDateTime(2024, 2, 29, 12, 0, 0));
    // Builds the same kind of record with CARDNO at the front or at the end of the list. The
    // reader differs at each call, so the rows read back show which of the inserts took effect.
    const auto insert = [&](int card, const char* reader, bool cardFirst) {
        RecordsTable::Fields fields{{QStringLiteral("RECTIME"), time},
                                    {QStringLiteral("READER"), QString::fromLatin1(reader)},
                                    {QStringLiteral("MODE"), 1}};
        fields.insert(cardFirst ? fields.begin() : fields.end(), {QStringLiteral("CARDNO"), card});
        return records.Insert(fields);
    };
    EXPECT_TRUE(insert(7, "first", false));
    EXPECT_FALSE(insert(7, "second", false));
    // With CARDNO in front this is still the record of card 7, so the check must find the time and
    // the card by column name and not by place. The next call shows that a new card goes in with
    // the same order of columns.
    EXPECT_FALSE(insert(7, "third", true));
    EXPECT_TRUE(insert(8, "fourth", true));
    const std::vector<RecordRow> expected{{"2024-02-29 12:00:00", 7, "first", 1},
                                          {"2024-02-29 12:00:00", 8, "fourth", 1}};
    EXPECT_EQ(site.Records(), expected);
}

TEST_P(RecordsOnEngines, MissingColumnRaisesAndStoresNothing) {
    site.CreateDatabase();
    SiteDatabase db = Open();
    RecordsTable records(db);
    try {
        // RECTIME and CARDNO are left out too, but the error expected is the one for the column
        // that the table lacks.
        records.Insert({{QStringLiteral("READER"), QStringLiteral("r")},
                        {QStringLiteral("DOOR"), 1}});
        FAIL() << "a missing column was accepted";
    } catch (const DatabaseError& error) {
        EXPECT_STREQ(error.what(), "Field 'DOOR' not found");
    }
    EXPECT_TRUE(site.Records().empty());
}

TEST_P(RecordsOnEngines, RefusedRowRaisesAndLaterRowsStillGoIn) {
    // A server's tables number their rows, which is how the fixture reads them back in order.
    const QString rowOrder = GetParam() == SiteEngine::PostgreSQL
                                 ? QStringLiteral(", row_order bigint GENERATED ALWAYS AS IDENTITY")
                                 : QString();
    // The CHECK makes the engine itself refuse card 0, so the test sees how the database's own
    // refusal is passed on. The %1 takes the numbering column on a server and nothing on SQLite.
    site.Execute(QStringLiteral("CREATE TABLE records (RECTIME TEXT, CARDNO INTEGER CHECK "
                                "(CARDNO > 0), READER TEXT, MODE INTEGER%1)")
                     .arg(rowOrder));
    SiteDatabase db = Open();
    RecordsTable records(db);
    const auto time = EncodeDateTime(2024, 1, 1, 0, 0, 0);
    EXPECT_THROW(Store(records, time, 0, QStringLiteral("r"), 1), DatabaseError);
    // The same RecordsTable goes on after the refusal. PostgreSQL takes no more statements in a
    // failed transaction until it is rolled back, so none may be left open.
    Store(records, time, 9, QStringLiteral("r"), 1);
    EXPECT_EQ(site.Records().size(), 1u);
}

TEST(RecordsTable, DatabaseHeldByAnotherWriterRaisesAfterTheBusyWait) {
    SiteFixture site;
    site.CreateDatabase();
    SiteDatabase db(site.DbPath(), 100);
    RecordsTable records(db);

    const QString name = QStringLiteral("holder");
    {
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        holder.setDatabaseName(site.DbPath());
        ASSERT_TRUE(holder.open());
        QSqlQuery hold(holder);
        // IMMEDIATE takes SQLite's write lock at once. A plain BEGIN would lock nothing yet, and
        // the insert below would go through.
        ASSERT_TRUE(hold.exec(QStringLiteral("BEGIN IMMEDIATE")));
        EXPECT_THROW(Store(records, EncodeDateTime(2024, 1, 1), 1, QStringLiteral("r"), 1),
                     DatabaseError);
        hold.exec(QStringLiteral("ROLLBACK"));
    }
    QSqlDatabase::removeDatabase(name);
    // The same connection tries the same row again once the lock is gone: a refusal for a busy
    // database must not leave the connection unable to write.
    Store(records, EncodeDateTime(2024, 1, 1), 1, QStringLiteral("r"), 1);
    EXPECT_EQ(site.Records().size(), 1u);
}

TEST(RecordsTable, ReadOnlyFileOpensButRefusesRows) {
    SiteFixture site;
    site.CreateDatabase();
    // Comes after CreateDatabase, which has to write the file, and before the open, so that the
    // RecordsTable never has a file it can write to.
    const site::testing::ReadOnlyPath readOnly(site.DbPath());
    if (!readOnly.Made()) GTEST_SKIP() << readOnly.Trouble();
    SiteDatabase db(site.DbPath());
    RecordsTable records(db);
    // The constructor cannot make its index here and must carry on without it. Look-ups still give
    // their answer, and only the insert raises.
    EXPECT_FALSE(records.HasLookupIndex());
    EXPECT_FALSE(records.Locate(EncodeDateTime(2024, 1, 1), 1));
    EXPECT_THROW(Store(records, EncodeDateTime(2024, 1, 1), 1, QStringLiteral("r"), 1),
                 DatabaseError);
}

TEST(RecordsTable, LookupOnTableWithoutCardColumnRaises) {
    SiteFixture site;
    site.Execute(QStringLiteral("CREATE TABLE records (RECTIME TEXT, READER TEXT, MODE INTEGER)"));
    SiteDatabase db(site.DbPath());
    // The constructor accepts a table without CARDNO; the missing column comes out when a look-up
    // asks for it.
    RecordsTable records(db);
    EXPECT_THROW(records.Locate(EncodeDateTime(2024, 1, 1), 1), DatabaseError);
}

// --- a page of records in one look-up and one insert

site::RecordKey Key(int second, std::int32_t card) {
    // Seconds run on from 08:00:00 and carry into the minutes, so 75 gives 08:01:15. Nothing
    // carries into the hour, so second has to stay under 3600.
    return {site::RecTimeText(EncodeDateTime(2024, 5, 17, 8, second / 60, second % 60)), card};
}

// Takes its time and card from Key, so Row(s, c) and Key(s, c) name the same record; the tests
// rely on this to look up what they have inserted.
site::NewRecordRow Row(int second, std::int32_t card, const char* reader = "10.0.0.2",
                       int mode = 1) {
    const site::RecordKey key = Key(second, card);
    return {key.time, key.card, QString::fromLatin1(reader), mode};
}

// Serves in both directions: as the row expected back from Records, and in the test of large pages
// as the row that AddRecord puts in beforehand.
RecordRow Stored(const site::NewRecordRow& row) {
    return {row.time, row.card, row.reader, row.mode};
}

// A trigger that refuses `card`, in the engine's own words "card refused".
void RefuseCard(const SiteFixture& site, std::int32_t card) {
    // A PostgreSQL trigger calls a function, which has to exist before the trigger is made, so a
    // server needs two statements. SQLite keeps the condition and the error in the trigger itself.
    if (site.Server()) {
        // RETURN NEW lets the other cards through; a BEFORE trigger that returned null would drop
        // their rows without an error.
        site.Execute(QStringLiteral("CREATE FUNCTION refuse_card() RETURNS trigger LANGUAGE "
                                    "plpgsql AS $$ BEGIN IF NEW.cardno = %1 THEN RAISE "
                                    "EXCEPTION 'card refused'; END IF; RETURN NEW; END $$")
                         .arg(card));
        site.Execute(
            QStringLiteral("CREATE TRIGGER records_refuse BEFORE INSERT ON records "
                           "FOR EACH ROW EXECUTE FUNCTION refuse_card()"));
        return;
    }
    // ABORT takes back what the current statement has done so far, including rows it had already
    // inserted, but leaves a transaction around it open.
    site.Execute(QStringLiteral("CREATE TRIGGER records_refuse BEFORE INSERT ON records WHEN "
                                "NEW.CARDNO = %1 BEGIN SELECT RAISE(ABORT, 'card refused'); END")
                     .arg(card));
}

TEST_P(RecordsOnEngines, LocatePageFlagsExactlyTheKeysTheTableHolds) {
    site.CreateDatabase();
    site.AddRecord({Key(1, 100).time, 100, "other", 1});
    site.AddRecord({Key(3, 300).time, 300, "other", 2});
    SiteDatabase db = Open();
    RecordsTable records(db);
    // Held, the same card a second later, another card at the same time, new, held again.
    const std::vector<site::RecordKey> keys{Key(1, 100), Key(2, 100), Key(1, 101),
                                            Key(3, 300), Key(4, 400), Key(1, 100)};
    // There is one flag for each key, in the order asked, so the repeated key at the end gets a
    // true of its own.
    EXPECT_EQ(records.LocatePage(keys), (std::vector<bool>{true, false, false, true, false, true}));
    // An empty page has no keys to build a statement from and must give an empty answer, not an
    // error.
    EXPECT_TRUE(records.LocatePage({}).empty());
}

TEST_P(RecordsOnEngines, InsertPageWritesEachNewRecordOnceAndTellsWhichWereWritten) {
    site.CreateDatabase();
    site.AddRecord({Key(2, 200).time, 200, "other", 0});
    SiteDatabase db = Open();
    RecordsTable records(db);
    // A record stored already (in another mode), and one twice in the page.
    const std::vector<site::NewRecordRow> rows{Row(1, 100), Row(2, 200, "10.0.0.2", 2), Row(3, 300),
                                               Row(1, 100, "10.0.0.3", 0), Row(3, 301)};
    // Row(1, 100) is written, and its repeat in fourth place is not, although reader and mode
    // differ. Card 200 was stored before. Cards 300 and 301 share a time but are two records, so
    // both go in.
    EXPECT_EQ(records.InsertPage(rows), (std::vector<bool>{true, false, true, false, true}));
    // The row stored beforehand keeps its reader and its mode 0: a record that is there already is
    // skipped, not updated. The written rows follow in the order of the page.
    const std::vector<RecordRow> expected{
        {Key(2, 200).time, 200, "other", 0}, Stored(rows[0]), Stored(rows[2]), Stored(rows[4])};
    EXPECT_EQ(site.Records(), expected);
    // Found by the look-up as stored.
    EXPECT_EQ(records.LocatePage(std::vector<site::RecordKey>{Key(1, 100), Key(3, 301)}),
              (std::vector<bool>{true, true}));
}

// Another host's run stores a record after this one looked it up: the insert skips it, and
// says so.
TEST_P(RecordsOnEngines, InsertPageSkipsARecordStoredByAnotherConnectionSinceTheLookUp) {
    site.CreateDatabase();
    SiteDatabase db = Open();
    RecordsTable records(db);
    const std::vector<site::NewRecordRow> rows{Row(1, 100), Row(2, 200), Row(3, 300)};
    const std::vector<site::RecordKey> keys{Key(1, 100), Key(2, 200), Key(3, 300)};
    ASSERT_EQ(records.LocatePage(keys), (std::vector<bool>{false, false, false}));
    site.AddRecord({rows[1].time, 200, "other host", 2});
    // The other host's row has to be stored before this. SQLite lets one connection write at a
    // time, so a write open here could keep the fixture's row out.
    db.BeginWrite();
    EXPECT_EQ(records.InsertPage(rows), (std::vector<bool>{true, false, true}));
    db.Commit();
    const std::vector<RecordRow> expected{
        {rows[1].time, 200, "other host", 2}, Stored(rows[0]), Stored(rows[2])};
    EXPECT_EQ(site.Records(), expected);
}

// More keys than one statement takes: the statements meet at a held key and at a record twice.
TEST_P(RecordsOnEngines, PagesLargerThanOneStatementAreLookedUpAndStoredWhole) {
    site.CreateDatabase();
    SiteDatabase db = Open();
    RecordsTable records(db);
    const int per = records.RowsPerStatement();
    ASSERT_GE(per, 33);  // a page of a log in one statement
    // Gives two full statements and a short one. With 33 rows to a statement there would be 71
    // rows, and the records held beforehand would be numbers 32, 33 and 70.
    const int count = 2 * per + 5;
    std::vector<site::NewRecordRow> rows;
    // Each row gets a second and a card of its own, so no two are the same record until one is
    // copied below.
    for (int i = 0; i < count; ++i) rows.push_back(Row(i, 1000 + i));
    // Held already: the last of the first statement, the first of the second, the very last.
    for (const int held : {per - 1, per, count - 1}) site.AddRecord(Stored(rows[held]));
    // The first record again, in the second statement.
    rows[per + 1] = rows[0];
    // Taken from the rows after the copy, so keys[per + 1] is the same key as keys[0].
    std::vector<site::RecordKey> keys;
    for (const site::NewRecordRow& row : rows) keys.push_back({row.time, row.card});

    std::vector<bool> held(count, false);
    // The copied key is not flagged: its record is that of rows[0], which nobody has stored yet.
    held[per - 1] = held[per] = held[count - 1] = true;
    EXPECT_EQ(records.LocatePage(keys), held);
    std::vector<bool> written(count, true);
    // Four rows are not written: the three held beforehand, and the copy of rows[0], whose record
    // the statement before has just stored.
    written[per - 1] = written[per] = written[per + 1] = written[count - 1] = false;
    db.BeginWrite();
    EXPECT_EQ(records.InsertPage(rows), written);
    db.Commit();
    // One row is a copy, so there is one record fewer than rows. With 33 to a statement, 3 held
    // and 67 written make 70 for 71 rows.
    EXPECT_EQ(site.Records().size(), static_cast<std::size_t>(count - 1));
    std::vector<bool> all(count, true);
    EXPECT_EQ(records.LocatePage(keys), all);
}

// A row the database refuses takes back the statement that held it, the rows before it too;
// the table then takes the others.
TEST_P(RecordsOnEngines, InsertPageWithARefusedRowWritesNothingOfIt) {
    site.CreateDatabase();
    // The trigger needs its table, so this follows CreateDatabase. Card 200 stands in the middle
    // of the page, with a row before it that must be undone and one after it.
    RefuseCard(site, 200);
    SiteDatabase db = Open();
    RecordsTable records(db);
    const std::vector<site::NewRecordRow> rows{Row(1, 100), Row(2, 200), Row(3, 300)};
    try {
        records.InsertPage(rows);
        FAIL() << "the refused row was taken";
    } catch (const DatabaseError& error) {
        // The summary is the program's own wording, the same on both engines, while the engine's
        // message goes into the detail.
        EXPECT_EQ(error.Summary(), QStringLiteral("Could not store the record"));
        EXPECT_TRUE(error.Detail().contains(QLatin1String("card refused")))
            << error.Detail().toStdString();
    }
    EXPECT_TRUE(site.Records().empty());
    const std::vector<site::NewRecordRow> others{rows[0], rows[2]};
    // Nothing is called in between to clean up: after a refusal InsertPage must leave the
    // connection ready for the next page by itself.
    EXPECT_EQ(records.InsertPage(others), (std::vector<bool>{true, true}));
    EXPECT_EQ(site.Records().size(), 2u);
}

// Each key is a search of the index over (RECTIME, CARDNO), never a scan of the table: the
// look-up of a page and the insert's own check.
TEST_P(RecordsOnEngines, PageStatementsSearchTheIndex) {
    site.CreateDatabase();
    if (site.Server()) {
        // Enough rows that a scan would cost the server more than the probes.
        site.Execute(
            QStringLiteral("INSERT INTO records (rectime, cardno, reader, mode) SELECT timestamp "
                           "'2020-01-01 00:00:00' + i * interval '30 seconds', i, 'r', 1 FROM "
                           "generate_series(1, 20000) AS i; ANALYZE records"));
    }
    SiteDatabase db = Open();
    RecordsTable records(db);
    // Without the index the plans below could not show a search of it, so the test stops here.
    ASSERT_TRUE(records.HasLookupIndex());
    QVariantList keys;
    // The values go in flat, time then card for each key, so 33 keys bind 66 values.
    for (int i = 0; i < 33; ++i) keys << Key(i, i).time << i;
    // Runs a statement behind an EXPLAIN prefix and joins the last column of each row, which is
    // where SQLite puts the words of its plan.
    const auto plan = [&](const QString& explain, const QString& sql, const QVariantList& values) {
        QStringList lines;
        db.SelectEach(explain + sql, values,
                      [&lines](const QVariantList& row) { lines << row.back().toString(); });
        return lines.join(QLatin1Char('\n'));
    };
    const QString lookup = db.Engine().LocateRecordsSql(db.ConnectionName(), 33);
    if (site.Server()) {
        // A server explains no statement with placeholders: the look-up is prepared as the
        // driver prepares it, and explained with its values.
        QString numbered;
        QStringList literals;
        // PREPARE wants $1, $2 and so on where the look-up has question marks, so each mark is
        // replaced by the next number.
        int placeholder = 0;
        for (const QChar c : lookup) {
            numbered += c == QLatin1Char('?') ? QStringLiteral("$%1").arg(++placeholder) : c;
        }
        // The card numbers are quoted like the times; the server reads a quoted literal as the
        // type its parameter needs. Neither holds a quote that would need doubling.
        for (const QVariant& value : keys) literals << QLatin1Char('\'') + value.toString() + '\'';
        // A prepared statement lives in the session that made it, so the EXPLAIN below has to go
        // through the same server connection.
        site.Server()->Execute(QStringLiteral("PREPARE probe AS ") + numbered);
        QStringList lines;
        for (const QVariantList& row : site.Server()->Select(
                 QStringLiteral("EXPLAIN EXECUTE probe(%1)").arg(literals.join(','))))
            lines << row.value(0).toString();
        const QString shown = lines.join(QLatin1Char('\n'));
        // Either index over both columns serves.
        static const QRegularExpression probe(
            QStringLiteral("Index (Only )?Scan using records_\\w+ on records.*\\n.*Index Cond: .*"
                           "(rectime = .*cardno = |cardno = .*rectime = )"));
        // The pattern is content with one index probe anywhere in the plan, so the next check is
        // needed to rule out a scan of the whole table in another part of it.
        EXPECT_TRUE(probe.match(shown).hasMatch()) << shown.toStdString();
        EXPECT_FALSE(shown.contains(QLatin1String("Seq Scan"))) << shown.toStdString();
        return;
    }
    // A covering index holds all that the look-up needs, so SQLite answers without reading the
    // table's rows.
    const QString shown = plan(QStringLiteral("EXPLAIN QUERY PLAN "), lookup, keys);
    EXPECT_TRUE(
        shown.contains(QLatin1String("SEARCH records USING COVERING INDEX records_rectime_cardno")))
        << shown.toStdString();
    EXPECT_FALSE(shown.contains(QLatin1String("SCAN records"))) << shown.toStdString();
    const QStringList columns{"\"RECTIME\"", "\"CARDNO\"", "\"READER\"", "\"MODE\""};
    QVariantList values;
    // Four values a row in the order of columns, so 33 rows bind 132 values.
    for (int i = 0; i < 33; ++i) values << Key(i, i).time << i << "r" << 1;
    const QString insert = plan(QStringLiteral("EXPLAIN QUERY PLAN "),
                                db.Engine().StoreRecordsSql(columns, 0, 1, 33), values);
    EXPECT_TRUE(insert.contains(
        QLatin1String("SEARCH records USING COVERING INDEX records_rectime_cardno")))
        << insert.toStdString();
    EXPECT_FALSE(insert.contains(QLatin1String("SCAN records"))) << insert.toStdString();
}

TEST(SiteDatabaseSync, PutsCommittedRowsIntoTheDatabaseFileItself) {
    SiteFixture site;
    site.CreateDatabase();
    SiteDatabase db(site.DbPath());
    RecordsTable records(db);
    // Each row has its own second and card, so none is dropped as a record already stored.
    for (int card = 1; card <= 20; ++card) {
        Store(records, EncodeDateTime(2024, 3, 1, 8, 0, card), card, QStringLiteral("r"), 1);
    }
    // The connection stays open on purpose. Closing the last one makes SQLite move the log into
    // the file, and the rows would then be there without this call.
    db.SyncToDisk();
    // The main file alone, without its log, must hold every row.
    SiteFixture copy;
    // QFile::copy does not overwrite, so the second fixture must not have made a database of its
    // own.
    ASSERT_TRUE(QFile::copy(site.DbPath(), copy.DbPath()));
    EXPECT_EQ(copy.Records().size(), 20u);
}

TEST(SiteDatabaseSync, ReaderOfAnOlderStateDoesNotMakeItFail) {
    SiteFixture site;
    site.CreateDatabase();
    site.AddRecord({"2024-01-01 00:00:00", 1, "r", 1});
    SiteDatabase db(site.DbPath(), 100);
    RecordsTable records(db);
    const QString name = QStringLiteral("old-reader");
    {
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        reader.setDatabaseName(site.DbPath());
        ASSERT_TRUE(reader.open());
        QSqlQuery read(reader);
        ASSERT_TRUE(read.exec(QStringLiteral("BEGIN")));
        // SQLite fixes what a transaction sees at its first read, not at BEGIN, so this query is
        // what holds the older state.
        ASSERT_TRUE(read.exec(QStringLiteral("SELECT count(*) FROM records")));
        ASSERT_TRUE(read.next());
        Store(records, EncodeDateTime(2024, 3, 1), 2, QStringLiteral("r"), 1);
        // SQLite cannot bring the whole log into the file while a reader still needs the older
        // state. The sync must accept that and not raise.
        EXPECT_NO_THROW(db.SyncToDisk());
        // Ends the pending read, so that the COMMIT lets go of the older state before the
        // connection is closed.
        read.finish();
        read.exec(QStringLiteral("COMMIT"));
    }
    QSqlDatabase::removeDatabase(name);
    EXPECT_EQ(site.Records().size(), 2u);
}

}  // namespace
