// sitedb records and stats over harvested records.
#include <gtest/gtest.h>

#include "site/testing/qt_printers.h"
#include "sitedb_run.h"

namespace {

using sitedb::testing::Engine;
using sitedb::testing::EngineText;
using sitedb::testing::EngineParamName;
using sitedb::testing::kEngines;
using sitedb::testing::TestSite;
using sitedb::testing::ToolRun;

// Records stored out of time order, as several readers' downloads leave them, on a site of
// either engine.
class RecordsSite {
  public:
    explicit RecordsSite(Engine engine) : site_(engine) {
        site_.CreateDatabase();
        site_.AddReader({"10.0.0.5", "4370"});
        site_.AddReader({"10.0.0.7", "4370"});  // never yielded a record
        // Stored out of time order, as several readers' downloads leave them.
        site_.AddRecord({"2024-05-02 08:00:00", 1001, "10.0.0.5", 1});
        // This card number has eight digits, two more than the heading CARDNO has letters, so it
        // decides the width of that column.
        site_.AddRecord({"2024-05-01 07:59:59", 16777215, "10.0.0.6", 0});
        site_.AddRecord({"2024-05-01 00:00:00", 1002, "10.0.0.5", 2});
        site_.AddRecord({"2024-05-01 23:59:59", 1001, "10.0.0.5", 1});
        // The comma in the reader name forces quoting in CSV output, and the name's 11 characters
        // set the width of the READER column. The time is the first second of its day, which tests
        // where one day ends and the next begins.
        site_.AddRecord({"2024-05-03 00:00:00", 7, "gate, north", 0});
    }

  protected:
    TestSite site_;
};

class SitedbRecords : public ::testing::TestWithParam<Engine>, public RecordsSite {
  protected:
    // GetParam() is static and set before the fixture is built, so it can already be handed to a
    // base class constructor.
    SitedbRecords() : RecordsSite(GetParam()) {}
};

TEST_P(SitedbRecords, PrintsEveryRecordInTimeOrder) {
    const ToolRun run = site_.Run({"records"});
    EXPECT_EQ(run.exitCode, 0);
    // The columns of the CSV, in its order; READER as wide as the longest listed.
    EXPECT_EQ(run.OutLines(), QStringList({
                                  "RECTIME                CARDNO  READER       MODE",
                                  "2024-05-01 00:00:00      1002  10.0.0.5        2",
                                  "2024-05-01 07:59:59  16777215  10.0.0.6        0",
                                  "2024-05-01 23:59:59      1001  10.0.0.5        1",
                                  "2024-05-02 08:00:00      1001  10.0.0.5        1",
                                  "2024-05-03 00:00:00         7  gate, north     0",
                              }));
    const ToolRun one = site_.Run({"records", "--reader", "10.0.0.6"});
    EXPECT_EQ(one.OutLines(), QStringList({
                                  "RECTIME                CARDNO  READER    MODE",
                                  "2024-05-01 07:59:59  16777215  10.0.0.6     0",
                              }));
}

TEST_P(SitedbRecords, CsvQuotesWhatNeedsIt) {
    const ToolRun run = site_.Run({"records", "--csv", "--since", "2024-05-02"});
    EXPECT_EQ(run.exitCode, 0);
    // The whole output is compared, not its split lines, so line endings and a stray blank line
    // count too. Only the field containing a comma is quoted.
    EXPECT_EQ(run.out,
              "RECTIME,CARDNO,READER,MODE\n"
              "2024-05-02 08:00:00,1001,10.0.0.5,1\n"
              "2024-05-03 00:00:00,7,\"gate, north\",0\n");
}

// One filter case: name becomes part of the test's name, options are appended to the records
// command, and times are the RECTIME values expected, in order.
struct Filter {
    const char* name;
    QStringList options;
    QStringList times;
};

// GoogleTest finds this overload by argument type and prints the case by its name in messages, in
// place of a dump of the struct.
void PrintTo(const Filter& c, std::ostream* out) {
    *out << c.name;
}

// The bounds sit on or one second beside stored times. --until 2024-05-01 reaches the record at
// 23:59:59 but not the next day's, whereas --until with a time of 00:00:00 stops at the midnight
// record. In NothingInRange the start is one second after the sole record of 2024-05-02, so a
// valid range yields an empty list and still succeeds.
const Filter kFilters[] = {
    {"SinceDateTakesItsMidnight",
     {"--since", "2024-05-01"},
     {"2024-05-01 00:00:00", "2024-05-01 07:59:59", "2024-05-01 23:59:59", "2024-05-02 08:00:00",
      "2024-05-03 00:00:00"}},
    {"SinceTimeIsInclusive",
     {"--since", "2024-05-01 23:59:59"},
     {"2024-05-01 23:59:59", "2024-05-02 08:00:00", "2024-05-03 00:00:00"}},
    {"UntilDateTakesTheWholeDay",
     {"--until", "2024-05-01"},
     {"2024-05-01 00:00:00", "2024-05-01 07:59:59", "2024-05-01 23:59:59"}},
    {"UntilTimeIsInclusive",
     {"--until=2024-05-01T07:59:59"},
     {"2024-05-01 00:00:00", "2024-05-01 07:59:59"}},
    {"OneDay", {"--since", "2024-05-02", "--until", "2024-05-02"}, {"2024-05-02 08:00:00"}},
    {"OneReader",
     {"--reader", "10.0.0.5", "--until", "2024-05-01"},
     {"2024-05-01 00:00:00", "2024-05-01 23:59:59"}},
    {"ListedReaderWithoutRecords", {"--reader", "10.0.0.7"}, {}},
    {"RemovedReaderKeepsItsRecords", {"--reader", "10.0.0.6"}, {"2024-05-01 07:59:59"}},
    {"NothingInRange", {"--since", "2024-05-02 08:00:01", "--until", "2024-05-02"}, {}},
    {"UntilTimeOfTheSinceDay",
     {"--since", "2024-05-01", "--until", "2024-05-01 00:00:00"},
     {"2024-05-01 00:00:00"}},
};

// Each filter is run on each engine, and every such pair gets a freshly filled site from the base
// class.
class SitedbRecordFilter : public ::testing::TestWithParam<std::tuple<Engine, Filter>>,
                           public RecordsSite {
  protected:
    SitedbRecordFilter() : RecordsSite(std::get<0>(GetParam())) {}
};

TEST_P(SitedbRecordFilter, PicksTheRecordsInRange) {
    const Filter& filter = std::get<1>(GetParam());
    const ToolRun run = site_.Run(QStringList{"records", "--csv"} + filter.options);
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList times;
    // mid(1) drops the heading line. Cutting at the first comma is enough to get RECTIME, since it
    // is the first column and its values contain no comma; the quoted reader name comes later in
    // the line.
    for (const QString& line : run.OutLines().mid(1)) times << line.section(',', 0, 0);
    EXPECT_EQ(times, filter.times);
}

INSTANTIATE_TEST_SUITE_P(Case, SitedbRecordFilter,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::ValuesIn(kFilters)),
                         [](const auto& info) {
                             // GoogleTest needs unique names made of letters, digits and
                             // underscores, so the engine and the case name are joined with an
                             // underscore.
                             return EngineText(std::get<0>(info.param)) + '_' +
                                    std::get<1>(info.param).name;
                         });

TEST_P(SitedbRecords, ReaderNeitherListedNorInRecordsFails) {
    for (const QString& reader : {QStringLiteral("10.0.0.55"), QStringLiteral("x' OR '1'='1")}) {
        for (const QStringList& options : {QStringList{}, QStringList{"--csv"}}) {
            const ToolRun run = site_.Run(QStringList{"records", "--reader", reader} + options);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(run.out.isEmpty());
            EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: no reader " + reader +
                                                  " is listed, and records holds none from it"});
        }
    }
}

TEST_P(SitedbRecords, StatsCountPerReaderAndPerDay) {
    const ToolRun run = site_.Run({"stats"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "5 records\n"
              "\n"
              "READER       records  first                last\n"
              "10.0.0.5           3  2024-05-01 00:00:00  2024-05-02 08:00:00\n"
              "10.0.0.6           1  2024-05-01 07:59:59  2024-05-01 07:59:59\n"
              "gate, north        1  2024-05-03 00:00:00  2024-05-03 00:00:00\n"
              "10.0.0.7           0\n"
              "\n"
              "day         records\n"
              "2024-05-01        3\n"
              "2024-05-02        1\n"
              "2024-05-03        1\n");
}

INSTANTIATE_TEST_SUITE_P(Engine, SitedbRecords, ::testing::ValuesIn(kEngines), EngineParamName());

using SitedbStats = sitedb::testing::EngineTest;

// With no readers and no records, both tables keep their headings and the run still succeeds.
TEST_P(SitedbStats, EmptySiteCountsNothing) {
    const TestSite& site = site_;
    site.CreateDatabase();
    const ToolRun run = site.Run({"stats"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "0 records\n\nREADER  records  first  last\n\nday  records\n");
}

INSTANTIATE_TEST_SUITE_P(Engine, SitedbStats, ::testing::ValuesIn(kEngines), EngineParamName());

}  // namespace
