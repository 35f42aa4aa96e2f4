/*
 * Builds simulated reader logs, runs the harvest against them and turns the outcome into values a
 * test can compare. A test writes its log first, because the simulator gets the file's path as a
 * start argument, and adds readers rows only after the start, because each row takes its port from
 * the simulator. The site holds the database and launches the runs; the simulator tells what each
 * reader was asked and what its log still holds. The two static helpers need neither, only the
 * stderr lines of a run.
 */
#include "harvest_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>

namespace logharvest::testing {

// Record i lies i minutes after the start and has mode (i + 1) % 3, so record 60 is stamped
// 09:00:00, has card firstCard + 60 and mode 1. A count of zero gives an empty log.
std::vector<LogLine> Sequence(int count, qint64 firstCard) {
    const QDateTime start(QDate(2024, 5, 17), QTime(8, 0, 0));
    std::vector<LogLine> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back({start.addSecs(60LL * i).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                         firstCard + i, (i + 1) % 3});
    }
    return lines;
}

RecordRow StoredRow(const LogLine& line, const QString& reader) {
    return {line.time, line.card, reader, line.mode};
}

std::vector<RecordRow> StoredRows(const std::vector<LogLine>& lines, const QString& reader) {
    std::vector<RecordRow> rows;
    for (const LogLine& line : lines) rows.push_back(StoredRow(line, reader));
    return rows;
}

HarvestTest::HarvestTest(site::testing::SiteEngine engine)
    : site(QStringLiteral("logharvest"), engine) {
    site.CreateDatabase();
}

// A file that cannot be opened is recorded as a failure without ending the test, and the path is
// returned all the same. The file closes on return, so its lines are flushed before a caller hands
// the path on.
QString HarvestTest::WriteLog(const QString& name, const std::vector<LogLine>& lines) const {
    const QString path = QDir(site.Dir()).filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        ADD_FAILURE() << "cannot write " << path.toStdString();
        return path;
    }
    for (const LogLine& line : lines) {
        file.write(
            QStringLiteral("%1,%2,%3\n").arg(line.time).arg(line.card).arg(line.mode).toUtf8());
    }
    return path;
}

// A failed ASSERT leaves only this method: the failure is recorded, but the calling test carries
// on.
void HarvestTest::StartSim(const QStringList& arguments) {
    ASSERT_TRUE(sim.Start(arguments)) << sim.ErrorText().toStdString();
}

void HarvestTest::AddReader(int k, ReaderFlags flags) const {
    AddReader(k, Host(), flags);
}

// The simulator must be running already, as reader k is found by the port it listens on.
void HarvestTest::AddReader(int k, const QString& host, ReaderFlags flags) const {
    site::testing::ReaderRow row;
    row.ipaddr = host;
    row.ipport = QString::number(sim.Ports().at(static_cast<std::size_t>(k)));
    row.setclk = flags.setclk ? 1 : 0;
    row.download = flags.download ? 1 : 0;
    row.clrafter = flags.clrafter ? 1 : 0;
    site.AddReader(row);
}

RunResult HarvestTest::RunHarvest() const {
    return RunHarvest(QStringList());
}

RunResult HarvestTest::RunHarvest(const QStringList& arguments) const {
    RunResult run = site.Run(arguments);
    EXPECT_TRUE(run.finished) << run.stderrLines.join(QLatin1Char('\n')).toStdString();
    return run;
}

void HarvestTest::StopSim() {
    ASSERT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
}

QStringList HarvestTest::Requests(int k) const {
    QStringList requests;
    for (const QJsonValue& value : ReaderState(k)[QStringLiteral("requests")].toArray()) {
        const QJsonObject request = value.toObject();
        const QString command = request[QStringLiteral("command")].toString();
        // Heartbeats are dropped so that a test can compare the exact list of the other requests.
        if (command == QLatin1String("heartbeat")) continue;
        QString text = command;
        for (const char* argument : {"page", "mark", "options"}) {
            const QJsonValue held = request[QLatin1String(argument)];
            // Undefined means the key is absent. An argument of 0 is still printed, as in
            // "read-log-page 0".
            if (!held.isUndefined()) text += QLatin1Char(' ') + QString::number(held.toInt());
        }
        requests << text;
    }
    return requests;
}

int HarvestTest::LogCount(int k) const {
    // A state without a count gives -1, which cannot pass for a cleared log's 0.
    return ReaderState(k)[QStringLiteral("logCount")].toInt(-1);
}

QStringList HarvestTest::Summaries(const RunResult& run) {
    QStringList lines;
    for (const QString& line : run.stderrLines) {
        if (line.startsWith(QLatin1String("done: ")) || line.startsWith(QLatin1String("stopped: ")))
            lines << line;
    }
    return lines;
}

QString HarvestTest::DetailAfter(const RunResult& run, const QString& summary) {
    const QStringList& lines = run.stderrLines;
    // The last line is not tried, since nothing can follow it. The first line that matches
    // decides: if no detail follows that one, the result is empty even when a later match has one.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith(summary)) continue;
        const QLatin1String prefix("detail: ");
        return lines[i + 1].startsWith(prefix) ? lines[i + 1].mid(prefix.size()) : QString();
    }
    return {};
}

// Every TEST_P(HarvestOnEngines, ...), whichever file holds it, runs once on each engine.
INSTANTIATE_TEST_SUITE_P(Engines, HarvestOnEngines,
                         ::testing::ValuesIn(site::testing::kEngines),
                         site::testing::EngineParamName());

}  // namespace logharvest::testing
