#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace batch {

// A program's own gauge of one reader: "records_stored" becomes logharvest_reader_records_stored.
struct ReaderGauge {
    QString name;
    QString help;
    double value = 0;
};

// What the metrics file tells of one reader, labelled reader="HOST:PORT".
struct ReaderMetrics {
    QString reader;
    bool served = false;  // by this run
    // When it was last served, by any run the history knows of; none when never.
    std::optional<double> lastSuccess;
    std::vector<ReaderGauge> gauges;
};

// What the metrics file tells of one run. Times in seconds since 1970.
struct RunMetrics {
    QString prefix;  // "logharvest_"
    double endTime = 0;
    double duration = 0;
    int exitStatus = 0;
    std::vector<ReaderMetrics> readers;
};

// The run in the text format of the node exporter's textfile collector: every family a gauge,
// with its HELP and TYPE lines; a reader listed twice is told once.
QString MetricsText(const RunMetrics& run);

// Writes `text` to a new file beside `path` and renames it over `path`, so that a collector
// never reads half a file. Raises std::runtime_error with the reason.
void WriteMetricsFile(const QString& path, const QString& text);

}  // namespace batch
