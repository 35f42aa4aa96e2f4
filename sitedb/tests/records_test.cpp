// sitedb records and stats over harvested records.
#include <gtest/gtest.h>

#include "batch/testing/qt_printers.h"
#include "batch/testing/site_fixture.h"
#include "sitedb_run.h"

namespace {

using batch::testing::SiteFixture;
using sitedb::testing::RunSitedb;
using sitedb::testing::ToolRun;

class SitedbRecords : public ::testing::Test {
  protected:
    void SetUp() override {
        site_.CreateDatabase();
        site_.AddReader({"10.0.0.5", "4370"});
        site_.AddReader({"10.0.0.7", "4370"});  // never yielded a record
        // Stored out of time order, as several readers' downloads leave them.
        site_.AddRecord({"2024-05-02 08:00:00", 1001, "10.0.0.5", 1});
        site_.AddRecord({"2024-05-01 07:59:59", 16777215, "10.0.0.6", 0});
        site_.AddRecord({"2024-05-01 00:00:00", 1002, "10.0.0.5", 2});
        site_.AddRecord({"2024-05-01 23:59:59", 1001, "10.0.0.5", 1});
        site_.AddRecord({"2024-05-03 00:00:00", 7, "gate, north", 0});
    }

    SiteFixture site_;
};

TEST_F(SitedbRecords, PrintsEveryRecordInTimeOrder) {
    const ToolRun run = RunSitedb({"records"}, site_.Dir());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.OutLines(), QStringList({
                                  "RECTIME                CARDNO  MODE  READER",
                                  "2024-05-01 00:00:00      1002     2  10.0.0.5",
                                  "2024-05-01 07:59:59  16777215     0  10.0.0.6",
                                  "2024-05-01 23:59:59      1001     1  10.0.0.5",
                                  "2024-05-02 08:00:00      1001     1  10.0.0.5",
                                  "2024-05-03 00:00:00         7     0  gate, north",
                              }));
}

TEST_F(SitedbRecords, CsvQuotesWhatNeedsIt) {
    const ToolRun run = RunSitedb({"records", "--csv", "--since", "2024-05-02"}, site_.Dir());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "RECTIME,CARDNO,READER,MODE\n"
              "2024-05-02 08:00:00,1001,10.0.0.5,1\n"
              "2024-05-03 00:00:00,7,\"gate, north\",0\n");
}

struct Filter {
    const char* name;
    QStringList options;
    QStringList times;
};

void PrintTo(const Filter& c, std::ostream* out) {
    *out << c.name;
}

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

class SitedbRecordFilter : public SitedbRecords, public ::testing::WithParamInterface<Filter> {};

TEST_P(SitedbRecordFilter, PicksTheRecordsInRange) {
    const ToolRun run =
        RunSitedb(QStringList{"records", "--csv"} + GetParam().options, site_.Dir());
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    QStringList times;
    for (const QString& line : run.OutLines().mid(1)) times << line.section(',', 0, 0);
    EXPECT_EQ(times, GetParam().times);
}

INSTANTIATE_TEST_SUITE_P(Case, SitedbRecordFilter, ::testing::ValuesIn(kFilters),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SitedbRecords, ReaderNeitherListedNorInRecordsFails) {
    for (const QString& reader : {QStringLiteral("10.0.0.55"), QStringLiteral("x' OR '1'='1")}) {
        for (const QStringList& options : {QStringList{}, QStringList{"--csv"}}) {
            const ToolRun run =
                RunSitedb(QStringList{"records", "--reader", reader} + options, site_.Dir());
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_TRUE(run.out.isEmpty());
            EXPECT_EQ(run.ErrLines(), QStringList{"sitedb: no reader " + reader +
                                                  " is listed, and records holds none from it"});
        }
    }
}

TEST_F(SitedbRecords, StatsCountPerReaderAndPerDay) {
    const ToolRun run = RunSitedb({"stats"}, site_.Dir());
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

TEST(SitedbStats, EmptySiteCountsNothing) {
    SiteFixture site;
    site.CreateDatabase();
    const ToolRun run = RunSitedb({"stats"}, site.Dir());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "0 records\n\nREADER  records  first  last\n\nday  records\n");
}

}  // namespace
