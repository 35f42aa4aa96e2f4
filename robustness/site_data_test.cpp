// Bad site data, one table of cases, for both programs run end to end against the reader
// simulator. Each case writes its `readers` rows (and whatever else it spoils); the outcome is
// the exit status, the error line that ends the run (if any) and which readers were served.
// For every case, whatever its outcome: no crash, no row stored under another reader's host,
// and no card sent to a reader whose host text does not own it.
#include <gtest/gtest.h>

#include <QSqlDatabase>
#include <QSqlQuery>
#include <functional>
#include <ostream>

#include "robustness_site.h"

namespace robustness {
namespace {

using site::testing::ReaderRow;
using site::testing::RecordRow;
using site::testing::RunResult;
using site::testing::SiteFixture;

enum class Program { Harvest, Loader };

const QString kHostA = QStringLiteral("reader-a.site");
const QString kHostB = QStringLiteral("reader-b.site");

// A site with two simulated readers, 0 and 1, each with a short log, and the card lists
// kHostA: 1 Alpha, 2 Beta; kHostB: 3 Gamma.
class CaseSite {
  public:
    CaseSite(Program program, SiteFixture& site, readersim::testing::SimProcess& sim)
        : program_(program), site_(site), sim_(sim) {}

    SiteFixture& Site() const { return site_; }
    Program Which() const { return program_; }

    // The row of reader k as a healthy site lists it.
    ReaderRow Row(int k) const {
        ReaderRow row;
        row.ipaddr = k == 0 ? kHostA : kHostB;
        row.ipport = QString::number(sim_.Ports()[static_cast<std::size_t>(k)]);
        return row;
    }
    // Lists a row; a text host that reaches reader k resolves to the simulator.
    void Add(const ReaderRow& row, int reachesReader = -1) {
        site_.AddReader(row);
        if (reachesReader < 0 || row.ipaddr.typeId() != QMetaType::QString) return;
        hosts_[row.ipaddr.toString()] = QStringLiteral("127.0.0.1");
        readerHosts_[reachesReader].insert(row.ipaddr.toString());
    }
    void AddCard(const QVariant& ipaddr, const QVariant& cardNo, const QVariant& name) const {
        site_.AddAccess(ipaddr, cardNo, name);
    }

    const std::map<QString, QString>& Hosts() const { return hosts_; }
    // The host texts under which reader k was listed.
    std::set<QString> HostsOf(int k) const {
        const auto found = readerHosts_.find(k);
        return found == readerHosts_.end() ? std::set<QString>{} : found->second;
    }

  private:
    Program program_;
    SiteFixture& site_;
    readersim::testing::SimProcess& sim_;
    std::map<QString, QString> hosts_;
    std::map<int, std::set<QString>> readerHosts_;
};

struct Outcome {
    const RunResult& run;
    const ReaderReport& reader0;
    const ReaderReport& reader1;
    const SiteFixture& site;
};

struct SiteCase {
    const char* name;
    Program program;
    std::function<void(CaseSite&)> arrange;
    int exitCode;
    QString error;            // the line "error: TEXT" that ends the run; empty when none
    std::vector<int> served;  // the readers that were sent a lock request
    std::function<void(const Outcome&)> check = {};
};

void PrintTo(const SiteCase& c, std::ostream* out) {
    *out << c.name;
}

// Reader 0 listed with one value spoilt, then reader 1 as it should be.
std::function<void(CaseSite&)> Row0(std::function<void(ReaderRow&)> spoil) {
    return [spoil](CaseSite& s) {
        ReaderRow row = s.Row(0);
        spoil(row);
        s.Add(row, 0);
        s.Add(s.Row(1), 1);
    };
}

std::function<void(CaseSite&)> BothRows(std::function<void(CaseSite&)> before = {}) {
    return [before](CaseSite& s) {
        if (before) before(s);
        s.Add(s.Row(0), 0);
        s.Add(s.Row(1), 1);
    };
}

// Reader 0 listed under `host`, which resolves to no address, then reader 1.
std::function<void(CaseSite&)> Row0Unreachable(const QString& host) {
    return [host](CaseSite& s) {
        ReaderRow row = s.Row(0);
        row.ipaddr = host;
        s.Add(row);
        s.Add(s.Row(1), 1);
    };
}

// Reader 0 listed under `host`, which reaches it, then reader 1.
std::function<void(CaseSite&)> Row0Named(const QString& host) {
    return [host](CaseSite& s) {
        ReaderRow row = s.Row(0);
        row.ipaddr = host;
        s.Add(row, 0);
        s.Add(s.Row(1), 1);
    };
}

QString Conversion(const char* from, const char* to) {
    return QStringLiteral("Could not convert variant of type (%1) into type (%2)")
        .arg(QLatin1String(from), QLatin1String(to));
}

// The card number of entry `entry` of block 0, -1 for an empty entry.
qint64 EntryCard(const ReaderReport& reader, int entry) {
    const auto writes = reader.BlockWrites();
    if (writes.empty()) return -2;
    const QString hex = writes[0].second.mid(2 * (5 + 22 * entry), 8);
    if (hex.startsWith(QLatin1String("ff"))) return -1;
    return hex.mid(2).toLongLong(nullptr, 16);
}

std::vector<RecordRow> RowsOf(const SiteFixture& site, const QString& reader) {
    std::vector<RecordRow> rows;
    for (const RecordRow& row : site.Records()) {
        if (row.reader == reader) rows.push_back(row);
    }
    return rows;
}

int CountRows(const SiteFixture& site, const QString& table) {
    int rows = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "count-rows");
        db.setDatabaseName(site.DbPath());
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec("SELECT count(*) FROM " + table) && query.next()) {
                rows = query.value(0).toInt();
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count-rows"));
    return rows;
}

const QString kQuoteHost = QStringLiteral("a'); DROP TABLE records; --");
const QString kOrHost = QStringLiteral("x' OR '1'='1");
const QString kLongHost = QString(3000, QLatin1Char('h')) + QStringLiteral(".site");
const QString kQuoteName = QStringLiteral("'); DELETE FROM access; --");

const SiteCase kSiteCases[] = {
    // --- readers: every column LogHarvest reads, Null and a value that does not convert
    {"HarvestIpaddrNull",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.ipaddr = QVariant(); }),
     2,
     Conversion("Null", "String"),
     {}},
    {"HarvestIpaddrBlob",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.ipaddr = QByteArray("reader-a.site"); }),
     2,
     Conversion("Array Byte", "String"),
     {}},
    {"HarvestIpportNull",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.ipport = QVariant(); }),
     2,
     Conversion("Null", "String"),
     {}},
    {"HarvestIpportBlob",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.ipport = QByteArray("\x10\x00", 2); }),
     2,
     Conversion("Array Byte", "String"),
     {}},
    {"HarvestSetclkNull",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.setclk = QVariant(); }),
     2,
     Conversion("Null", "Boolean"),
     {}},
    {"HarvestSetclkWord",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.setclk = QStringLiteral("often"); }),
     2,
     Conversion("String", "Boolean"),
     {}},
    {"HarvestDownloadNull",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.download = QVariant(); }),
     2,
     Conversion("Null", "Boolean"),
     {}},
    {"HarvestClrafterNull",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.clrafter = QVariant(); }),
     2,
     Conversion("Null", "Boolean"),
     {}},
    {"HarvestClrafterBlob",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.clrafter = QByteArray("\x01", 1); }),
     2,
     Conversion("Array Byte", "Boolean"),
     {}},
    {"HarvestIgnoresAheadAndOffset",
     Program::Harvest,
     Row0([](ReaderRow& r) {
         r.ahead = QVariant();
         r.offset = QStringLiteral("soon");
     }),
     0,
     {},
     {0, 1}},
    // --- readers: the two columns only CardLoader reads, and one it shares
    {"LoaderAheadNull",
     Program::Loader,
     Row0([](ReaderRow& r) { r.ahead = QVariant(); }),
     2,
     Conversion("Null", "Boolean"),
     {}},
    {"LoaderOffsetWord",
     Program::Loader,
     Row0([](ReaderRow& r) { r.offset = QStringLiteral("soon"); }),
     2,
     Conversion("String", "Double"),
     {}},
    {"LoaderDownloadNull",
     Program::Loader,
     Row0([](ReaderRow& r) { r.download = QVariant(); }),
     2,
     Conversion("Null", "Boolean"),
     {}},
    // --- ports and hosts
    {"PortIsAWord",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.ipport = QStringLiteral("readerport"); }),
     2,
     QStringLiteral("ipport 'readerport' is neither a port number nor a service name"),
     {}},
    {"PortAboveRange",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.ipport = QStringLiteral("70000"); }),
     2,
     QStringLiteral("ipport '70000' is not a port number (0 to 65535)"),
     {}},
    {"PortNegative",
     Program::Loader,
     Row0([](ReaderRow& r) { r.ipport = QStringLiteral("-1"); }),
     2,
     QStringLiteral("ipport '-1' is not a port number (0 to 65535)"),
     {}},
    {"PortZero",
     Program::Harvest,
     Row0([](ReaderRow& r) { r.ipport = 0; }),
     4,
     {},
     {1},
     [](const Outcome& o) {
         EXPECT_TRUE(o.run.HasLine("stopped: " + kHostA +
                                   ": no connection (connection refused), log kept"));
     }},
    {"HostDoesNotResolve",
     Program::Harvest,
     Row0Unreachable(QStringLiteral("reader.invalid")),
     4,
     {},
     {1},
     [](const Outcome& o) {
         EXPECT_TRUE(
             o.run.HasLine("stopped: reader.invalid: no connection (name not found), log kept"));
     }},
    {"LongHostDoesNotResolve",
     Program::Loader,
     Row0Unreachable(QString(100000, QLatin1Char('x')) + ".invalid"),
     4,
     {},
     {1}},
    // --- SQL metacharacters and very long texts
    {"HarvestQuoteInIpaddr",
     Program::Harvest,
     Row0Named(kQuoteHost),
     0,
     {},
     {0, 1},
     [](const Outcome& o) {
         EXPECT_EQ(RowsOf(o.site, kQuoteHost).size(), 3u);
         EXPECT_EQ(RowsOf(o.site, kHostB).size(), 3u);
     }},
    {"LoaderQuoteInIpaddr",
     Program::Loader,
     Row0Named(kOrHost),
     0,
     {},
     {0, 1},
     [](const Outcome& o) {
         // Only the card listed under exactly that text; not every card, not kHostA's.
         EXPECT_EQ(EntryCard(o.reader0, 0), 7);
         EXPECT_EQ(EntryCard(o.reader0, 1), -1);
         EXPECT_EQ(CountRows(o.site, "access"), 5);
     }},
    {"HarvestVeryLongIpaddr",
     Program::Harvest,
     Row0Named(kLongHost),
     0,
     {},
     {0, 1},
     [](const Outcome& o) { EXPECT_EQ(RowsOf(o.site, kLongHost).size(), 3u); }},
    {"LoaderVeryLongIpaddr",
     Program::Loader,
     Row0Named(kLongHost),
     0,
     {},
     {0, 1},
     [](const Outcome& o) {
         EXPECT_EQ(EntryCard(o.reader0, 0), 9);
         EXPECT_EQ(EntryCard(o.reader0, 1), -1);
     }},
    // --- records: Nulls and values of the wrong kind in every column, extra columns
    {"RecordsHoldNullsAndWrongKinds",
     Program::Harvest,
     BothRows([](CaseSite& s) {
         s.Site().Execute("INSERT INTO records VALUES (NULL, NULL, NULL, NULL)");
         s.Site().Execute("INSERT INTO records VALUES ('soon', 'many', x'00ff', 'fast')");
         s.Site().Execute("INSERT INTO records VALUES (2.5, 1e300, 12, -99999999999)");
     }),
     0,
     {},
     {0, 1},
     [](const Outcome& o) {
         EXPECT_EQ(RowsOf(o.site, kHostA).size(), 3u);
         EXPECT_EQ(RowsOf(o.site, kHostB).size(), 3u);
         EXPECT_EQ(CountRows(o.site, "records"), 9);
     }},
    {"RecordsExtraNotNullColumn",
     Program::Harvest,
     BothRows([](CaseSite& s) {
         s.Site().Execute("DROP TABLE records");
         s.Site().Execute(
             "CREATE TABLE records (RECTIME TEXT, CARDNO INTEGER, READER TEXT, "
             "MODE INTEGER, SITE TEXT NOT NULL)");
     }),
     4,
     {},
     {0, 1},
     [](const Outcome& o) {
         // Nothing can be stored: each reader's download stops at its first record, with the
         // log kept and no unlock; the next reader is tried all the same.
         EXPECT_EQ(CountRows(o.site, "records"), 0);
         EXPECT_TRUE(o.reader0.Locked());
         EXPECT_TRUE(o.reader1.Locked());
         EXPECT_FALSE(o.reader0.Received("clear-log"));
     }},
    {"RecordsExtraNotNullColumnWithDefault",
     Program::Harvest,
     BothRows([](CaseSite& s) {
         s.Site().Execute("ALTER TABLE records ADD COLUMN SITE TEXT NOT NULL DEFAULT 'main'");
     }),
     0,
     {},
     {0, 1},
     [](const Outcome& o) { EXPECT_EQ(CountRows(o.site, "records"), 6); }},
    // --- access: Nulls and values of the wrong kind, card numbers out of 24 and 32 bits
    {"AccessIpaddrNull",
     Program::Loader,
     BothRows([](CaseSite& s) { s.AddCard(QVariant(), 99, "Nobody"); }),
     0,
     {},
     {0, 1},
     [](const Outcome& o) {
         EXPECT_EQ(EntryCard(o.reader0, 2), -1);
         EXPECT_EQ(EntryCard(o.reader1, 1), -1);
     }},
    {"AccessCardnoNull",
     Program::Loader,
     BothRows([](CaseSite& s) { s.AddCard(kHostA, QVariant(), "Nobody"); }),
     2,
     Conversion("Null", "Integer"),
     {0},
     [](const Outcome& o) {
         EXPECT_TRUE(o.reader0.BlockWrites().empty());
         EXPECT_TRUE(o.reader0.Locked());
     }},
    {"AccessCardnoWord",
     Program::Loader,
     BothRows([](CaseSite& s) { s.AddCard(kHostA, "many", "Nobody"); }),
     2,
     Conversion("String", "Integer"),
     {0}},
    {"AccessCardnoHuge",
     Program::Loader,
     BothRows([](CaseSite& s) { s.AddCard(kHostA, Q_INT64_C(1) << 40, "Huge"); }),
     2,
     Conversion("Int64", "Integer"),
     {0}},
    {"AccessCardnoNegativeAndWide",
     Program::Loader,
     BothRows([](CaseSite& s) {
         s.AddCard(kHostA, -1, "Minus");
         s.AddCard(kHostA, (1 << 24) + 5, "Wide");
         s.AddCard(kHostA, 2147483647, "Max");
     }),
     0,
     {},
     {0, 1},
     [](const Outcome& o) {
         EXPECT_EQ(EntryCard(o.reader0, 2), 0xFFFFFF);
         EXPECT_EQ(EntryCard(o.reader0, 3), 5);
         EXPECT_EQ(EntryCard(o.reader0, 4), 0xFFFFFF);
     }},
    {"AccessNameNullBlobNumberLongQuoted",
     Program::Loader,
     BothRows([](CaseSite& s) {
         s.Site().Execute("DELETE FROM access WHERE ipaddr = ?", {kHostA});
         s.AddCard(kHostA, 1, QVariant());
         s.AddCard(kHostA, 2, QByteArray("\x00\xff", 2));
         s.AddCard(kHostA, 3, 42);
         s.AddCard(kHostA, 4, QString(10000, QLatin1Char('n')));
         s.AddCard(kHostA, 5, kQuoteName);
     }),
     0,
     {},
     {0, 1},
     [](const Outcome& o) {
         const QString hex = o.reader0.BlockWrites().at(0).second;
         const auto name = [&](int entry) {
             return QString::fromLatin1(
                 QByteArray::fromHex(hex.mid(2 * (5 + 22 * entry + 6), 32).toLatin1()));
         };
         EXPECT_EQ(name(0), QString(16, QLatin1Char(' ')));
         EXPECT_EQ(name(1), QString(16, QLatin1Char(' ')));
         EXPECT_EQ(name(2), QStringLiteral("42").leftJustified(16));
         EXPECT_EQ(name(3), QString(16, QLatin1Char('n')));
         EXPECT_EQ(name(4), kQuoteName.left(16));
         EXPECT_EQ(CountRows(o.site, "access"), 8);
     }},
};

class SiteData : public ::testing::TestWithParam<SiteCase> {};

// Every stored row sits under a host text that lists the reader whose log held the record.
void ExpectRowsUnderTheirReaders(const CaseSite& s, const std::vector<std::vector<LogLine>>& logs,
                                 const std::vector<RecordRow>& rows) {
    for (const RecordRow& row : rows) {
        for (int k = 0; k < 2; ++k) {
            for (const LogLine& line : logs[static_cast<std::size_t>(k)]) {
                if (line.time != row.rectime || line.card != row.cardNo) continue;
                EXPECT_TRUE(s.HostsOf(k).count(row.reader))
                    << row.cardNo << " stored under " << row.reader.left(40).toStdString();
            }
        }
    }
}

// Every card a reader received is listed in `access` under a host text of that reader.
void ExpectCardsAtTheirReaders(const CaseSite& s, const ReaderReport& reader, int k) {
    std::set<qint64> allowed;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "access-cards");
        db.setDatabaseName(s.Site().DbPath());
        ASSERT_TRUE(db.open());
        QSqlQuery query(db);
        ASSERT_TRUE(query.exec(QStringLiteral("SELECT ipaddr, CARDNO FROM access")));
        while (query.next()) {
            if (s.HostsOf(k).count(query.value(0).toString()) &&
                query.value(1).typeId() == QMetaType::LongLong) {
                allowed.insert(query.value(1).toLongLong() & 0xFFFFFF);
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("access-cards"));
    for (const auto& [block, payload] : reader.BlockWrites()) {
        for (int entry = 0; entry < 12; ++entry) {
            const QString hex = payload.mid(2 * (5 + 22 * entry), 8);
            if (hex == QLatin1String("ffffffff")) continue;
            EXPECT_TRUE(allowed.count(hex.mid(2).toLongLong(nullptr, 16)))
                << "reader " << k << " block " << block << " entry " << entry;
        }
    }
}

TEST_P(SiteData, EndsAsTheRulesSayAndSendsNothingAmiss) {
    const SiteCase& c = GetParam();
    SiteFixture site(c.program == Program::Harvest ? QStringLiteral("logharvest")
                                                   : QStringLiteral("cardloader"));
    site.CreateDatabase();
    readersim::testing::SimProcess sim;
    const std::vector<std::vector<LogLine>> logs = {
        Sequence(3, 100000, QStringLiteral("2024-05-17 08:00:00")),
        Sequence(3, 200000, QStringLiteral("2024-06-01 08:00:00"))};
    ASSERT_TRUE(sim.Start({"--readers", "2", "--log-csv",
                           "0:" + WriteLogCsv(site.Dir(), "reader0.csv", logs[0]), "--log-csv",
                           "1:" + WriteLogCsv(site.Dir(), "reader1.csv", logs[1])}))
        << sim.ErrorText().toStdString();
    site.AddAccess(kHostA, 1, "Alpha");
    site.AddAccess(kHostA, 2, "Beta");
    site.AddAccess(kHostB, 3, "Gamma");
    site.AddAccess(kOrHost, 7, "Quote");
    site.AddAccess(kLongHost, 9, "Long");

    CaseSite s(c.program, site, sim);
    c.arrange(s);
    const TimedRun run = RunTimed(site, 60000, OfflineEnvironment(s.Hosts()));
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    const std::string output = run.result.stderrLines.join(QLatin1Char('\n')).toStdString();
    ASSERT_TRUE(run.result.finished) << output;

    EXPECT_EQ(run.result.exitCode, c.exitCode) << output;
    const QStringList errors = run.result.Lines(QStringLiteral("error"));
    if (c.error.isEmpty()) {
        EXPECT_TRUE(errors.isEmpty()) << output;
    } else {
        // A readers row that ends the run is named, with its host, before what was wrong
        // with it; other errors (a card list that cannot be read) stand alone.
        ASSERT_EQ(errors.size(), 1) << output;
        EXPECT_TRUE(errors[0] == c.error ||
                    (errors[0].startsWith(QStringLiteral("readers row 1 (")) &&
                     errors[0].endsWith(c.error)))
            << output;
    }
    const ReaderReport reader0(sim.ReaderState(0));
    const ReaderReport reader1(sim.ReaderState(1));
    std::vector<int> served;
    if (reader0.Received("lock")) served.push_back(0);
    if (reader1.Received("lock")) served.push_back(1);
    EXPECT_EQ(served, c.served) << output;

    if (c.program == Program::Harvest) {
        ExpectRowsUnderTheirReaders(s, logs, site.Records());
    } else {
        ExpectCardsAtTheirReaders(s, reader0, 0);
        ExpectCardsAtTheirReaders(s, reader1, 1);
    }
    if (c.check) c.check({run.result, reader0, reader1, site});
}

INSTANTIATE_TEST_SUITE_P(Cases, SiteData, ::testing::ValuesIn(kSiteCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace robustness
