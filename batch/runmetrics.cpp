/*
 * Builds the metrics text of a run in memory and, as a separate step, puts a text on disk.
 * MetricsText drops repeated readers first, then passes the run's figures and the readers' figures
 * through one MetricsWriter, which appends to a single string, so the order of the calls is the
 * order of the lines. WriteMetricsFile knows nothing of the format and reports each failure it
 * detects by throwing.
 */
#include "runmetrics.h"

#include <QSaveFile>
#include <QSet>
#include <QStringList>
#include <stdexcept>

#include "shell/metricstext.h"

namespace batch {

namespace {

// Collects the output line by line and puts the prefix before each metric name, so callers pass
// bare names. Family has to come before the samples of the same name. Nothing here checks that
// order.
class MetricsWriter {
  public:
    explicit MetricsWriter(QString prefix) : prefix_(std::move(prefix)) {}

    void Family(const QString& name, const QString& help) {
        // The help text goes in unescaped, so it must stay on one line.
        text_ += QStringLiteral("# HELP %1%2 %3\n# TYPE %1%2 gauge\n").arg(prefix_, name, help);
    }
    void Sample(const QString& name, double value) {
        text_ +=
            prefix_ + name + QLatin1Char(' ') + shell::MetricsNumber(value) + QLatin1Char('\n');
    }
    void ReaderSample(const QString& name, const QString& reader, double value) {
        // One arg call with all four values replaces the markers in a single pass, so a "%1"
        // inside a reader's name stays as it is.
        text_ +=
            QStringLiteral("%1%2{reader=\"%3\"} %4\n")
                .arg(prefix_, name, shell::MetricsLabelValue(reader), shell::MetricsNumber(value));
    }
    const QString& Text() const { return text_; }

  private:
    QString prefix_;
    QString text_;
};

}  // namespace

QString MetricsText(const RunMetrics& run) {
    // Pointers into run.readers, valid because `run` outlives this call and is not changed. For a
    // repeated name the first entry wins, and the later one's gauges are dropped too.
    std::vector<const ReaderMetrics*> readers;
    QSet<QString> seen;
    for (const ReaderMetrics& reader : run.readers) {
        if (seen.contains(reader.reader)) continue;
        seen.insert(reader.reader);
        readers.push_back(&reader);
    }
    MetricsWriter out(run.prefix);
    out.Family(QStringLiteral("run_end_timestamp_seconds"),
               QStringLiteral("When the last run ended, in seconds since 1970."));
    out.Sample(QStringLiteral("run_end_timestamp_seconds"), run.endTime);
    out.Family(QStringLiteral("run_duration_seconds"),
               QStringLiteral("How long the last run took."));
    out.Sample(QStringLiteral("run_duration_seconds"), run.duration);
    out.Family(QStringLiteral("run_exit_status"),
               QStringLiteral("The exit status of the last run (0 every reader served)."));
    out.Sample(QStringLiteral("run_exit_status"), run.exitStatus);
    if (readers.empty()) return out.Text();

    out.Family(QStringLiteral("reader_served"),
               QStringLiteral("Whether the last run served the reader (1) or not (0)."));
    for (const ReaderMetrics* reader : readers) {
        out.ReaderSample(QStringLiteral("reader_served"), reader->reader, reader->served ? 1 : 0);
    }
    bool anySuccess = false;
    // Tests whether a time is present, not its value: a stored 0 counts as a success.
    for (const ReaderMetrics* reader : readers) anySuccess = anySuccess || reader->lastSuccess;
    if (anySuccess) {
        out.Family(QStringLiteral("reader_last_success_timestamp_seconds"),
                   QStringLiteral("When a run last served the reader, in seconds since 1970."));
        for (const ReaderMetrics* reader : readers) {
            if (reader->lastSuccess) {
                out.ReaderSample(QStringLiteral("reader_last_success_timestamp_seconds"),
                                 reader->reader, *reader->lastSuccess);
            }
        }
    }
    // The program's own gauges, family by family in the order they first come.
    QStringList families;
    QStringList helps;
    for (const ReaderMetrics* reader : readers) {
        for (const ReaderGauge& gauge : reader->gauges) {
            // The first help text met for a name is kept; `helps` stays index for index with
            // `families`.
            if (families.contains(gauge.name)) continue;
            families << gauge.name;
            helps << gauge.help;
        }
    }
    // The format wants a family's samples together, hence a pass over the readers per family. With
    // gauges x, y on reader A and y, z on B, the order is x(A), y(A), y(B), z(B).
    for (qsizetype i = 0; i < families.size(); ++i) {
        out.Family(QStringLiteral("reader_") + families[i], helps[i]);
        for (const ReaderMetrics* reader : readers) {
            for (const ReaderGauge& gauge : reader->gauges) {
                if (gauge.name == families[i]) {
                    out.ReaderSample(QStringLiteral("reader_") + gauge.name, reader->reader,
                                     gauge.value);
                }
            }
        }
    }
    return out.Text();
}

void WriteMetricsFile(const QString& path, const QString& text) {
    // Until commit the data sits in a temporary file, so a throw before it leaves an existing
    // `path` untouched.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(file.errorString().toStdString());
    const QByteArray bytes = text.toUtf8();
    // Catches a short write as well as the -1 of a failed one.
    if (file.write(bytes) != bytes.size()) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    // The collector reads any file it finds: the new one is made readable to all, as the
    // textfile directory's files are.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                        QFileDevice::ReadOther);
    if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
}

}  // namespace batch
