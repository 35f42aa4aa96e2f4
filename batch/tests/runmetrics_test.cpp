// The metrics file's text: the families a collector reads, each reader once, labels escaped.
#include "batch/runmetrics.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace batch {
namespace {

// The text is compared whole, so the order of the families, the HELP wording and each line break
// count. A change to any of them in MetricsText has to be made here too.
TEST(MetricsText, TellsTheRunAndEachReaderOnceWithItsOwnGauges) {
    RunMetrics run;
    // The prefix goes before each family name, and a reader's own gauge also gets "reader_":
    // records_stored becomes logharvest_reader_records_stored.
    run.prefix = QStringLiteral("logharvest_");
    run.endTime = 1765432100.5;
    run.duration = 12.25;
    run.exitStatus = 4;
    // The second row has no last success and no records_reported, so it gets no sample in those
    // two families, not a zero. It still counts in reader_served, with 0. Its name holds two
    // quotes and one backslash; each gets a backslash in the label, which the expected literal
    // below has to double again.
    run.readers = {
        {QStringLiteral("10.0.0.5:4370"), true, 1765432100.0,
         {{QStringLiteral("records_stored"), QStringLiteral("Stored."), 40},
          {QStringLiteral("records_reported"), QStringLiteral("Reported."), 41}}},
        {QStringLiteral("gate \"a\\b\":80"), false, std::nullopt,
         {{QStringLiteral("records_stored"), QStringLiteral("Stored."), 0}}},
        // Listed twice: told once, as the first row.
        {QStringLiteral("10.0.0.5:4370"), false, std::nullopt, {}},
    };
    // Samples are grouped by family, not by reader: HELP and TYPE come once, then a line for each
    // reader that has the gauge, in the order of the rows.
    EXPECT_EQ(MetricsText(run),
              "# HELP logharvest_run_end_timestamp_seconds When the last run ended, in seconds "
              "since 1970.\n"
              "# TYPE logharvest_run_end_timestamp_seconds gauge\n"
              "logharvest_run_end_timestamp_seconds 1765432100.5\n"
              "# HELP logharvest_run_duration_seconds How long the last run took.\n"
              "# TYPE logharvest_run_duration_seconds gauge\n"
              "logharvest_run_duration_seconds 12.25\n"
              "# HELP logharvest_run_exit_status The exit status of the last run (0 every reader "
              "served).\n"
              "# TYPE logharvest_run_exit_status gauge\n"
              "logharvest_run_exit_status 4\n"
              "# HELP logharvest_reader_served Whether the last run served the reader (1) or not "
              "(0).\n"
              "# TYPE logharvest_reader_served gauge\n"
              "logharvest_reader_served{reader=\"10.0.0.5:4370\"} 1\n"
              "logharvest_reader_served{reader=\"gate \\\"a\\\\b\\\":80\"} 0\n"
              "# HELP logharvest_reader_last_success_timestamp_seconds When a run last served the "
              "reader, in seconds since 1970.\n"
              "# TYPE logharvest_reader_last_success_timestamp_seconds gauge\n"
              "logharvest_reader_last_success_timestamp_seconds{reader=\"10.0.0.5:4370\"} "
              "1765432100\n"
              "# HELP logharvest_reader_records_stored Stored.\n"
              "# TYPE logharvest_reader_records_stored gauge\n"
              "logharvest_reader_records_stored{reader=\"10.0.0.5:4370\"} 40\n"
              "logharvest_reader_records_stored{reader=\"gate \\\"a\\\\b\\\":80\"} 0\n"
              "# HELP logharvest_reader_records_reported Reported.\n"
              "# TYPE logharvest_reader_records_reported gauge\n"
              "logharvest_reader_records_reported{reader=\"10.0.0.5:4370\"} 41\n");

    // A run that reached no reader tells of itself alone.
    run.readers.clear();
    // The search also covers HELP and TYPE lines, so a reader family without samples must not
    // leave its header behind.
    EXPECT_FALSE(MetricsText(run).contains("_reader_"));
}

// Each value in the shortest text that reads back as the same number, never with the noise
// digits of a fixed precision.
TEST(MetricsText, WritesNumbersInTheirShortestForm) {
    // The sum 0.1 + 0.2 is a different double from 0.3 and needs 17 digits to read back the same,
    // whereas 12.25 is exact with four.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1798768818.578, "1798768818.578"},
        {0.1 + 0.2, "0.30000000000000004"},
        {12.25, "12.25"},
        {4, "4"},
        {0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        RunMetrics run;
        run.prefix = QStringLiteral("x_");
        run.endTime = c.value;
        // The line break in front keeps the match off the HELP and TYPE lines; the one behind
        // makes the number end there, so "4.0" would not pass for "4".
        EXPECT_TRUE(MetricsText(run).contains(QStringLiteral("\nx_run_end_timestamp_seconds ") +
                                              QLatin1String(c.text) + QLatin1Char('\n')))
            << MetricsText(run).toStdString();
    }
}

TEST(WriteMetricsFile, ReplacesTheFileWholeReadableByTheCollector) {
    QTemporaryDir dir;
    const QString path = QDir(dir.path()).filePath("logharvest.prom");
    WriteMetricsFile(path, "a 1\n");
    // The second write meets an existing file; appending to it would leave "a 1" in front.
    WriteMetricsFile(path, "b 2\n");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "b 2\n");
    // A collector running as another user needs this right, which a file created with owner-only
    // rights lacks.
    EXPECT_TRUE(QFileInfo(path).permissions() & QFileDevice::ReadOther);
    // No helper file may stay beside the finished one.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"logharvest.prom"});
    // A missing folder is not created; the caller learns of it by the exception.
    EXPECT_THROW(WriteMetricsFile(QDir(dir.path()).filePath("no/such/dir.prom"), "c 3\n"),
                 std::runtime_error);
}

}  // namespace
}  // namespace batch
