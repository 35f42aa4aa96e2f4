#pragma once

#include <gtest/gtest.h>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <ostream>
#include <vector>

#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"
#include "readersim/testing/sim_process.h"

namespace site::testing {
inline void PrintTo(const RecordRow& row, std::ostream* out) {
    *out << '{' << row.rectime.toStdString() << ", " << row.cardNo << ", "
         << row.reader.toStdString() << ", " << row.mode << '}';
}
}  // namespace site::testing

namespace logharvest::testing {

using site::testing::RecordRow;
using site::testing::RunResult;

// One record of a simulated reader's log, as its CSV line: the time as local
// "yyyy-MM-dd HH:mm:ss" or a raw device time ("0x..."), the card and the mode (1, 2 or 0).
struct LogLine {
    QString time;
    qint64 card = 0;
    int mode = 1;
};

// `count` valid records a minute apart from 2024-05-17 08:00:00, cards from `firstCard` on,
// modes 1, 2, 0 in turn.
std::vector<LogLine> Sequence(int count, qint64 firstCard = 100000);
// The first `count` items.
template <typename T>
std::vector<T> Head(const std::vector<T>& items, std::size_t count) {
    return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(count)};
}

// The row LogHarvest stores for a valid record read from `reader`.
RecordRow StoredRow(const LogLine& line, const QString& reader);
std::vector<RecordRow> StoredRows(const std::vector<LogLine>& lines, const QString& reader);

// The columns of one `readers` row besides the address.
struct ReaderFlags {
    bool setclk = false;
    bool download = true;
    bool clrafter = false;
};

// A site with a copy of logharvest and a fresh logs.mdb, and a reader simulator.
class HarvestTest : public ::testing::Test {
  protected:
    explicit HarvestTest(site::testing::SiteEngine engine = site::testing::SiteEngine::SQLite);

    // Writes a log for the simulator's --log-csv and returns its path.
    QString WriteLog(const QString& name, const std::vector<LogLine>& lines) const;
    void StartSim(const QStringList& arguments);
    // A `readers` row for simulated reader `k`.
    void AddReader(int k, ReaderFlags flags = {}) const;
    // The same with the host written as `host`, such as a spelling of Host().
    void AddReader(int k, const QString& host, ReaderFlags flags = {}) const;
    RunResult RunHarvest() const;
    // A run with the program's command line arguments, such as {"--jobs", "50"}.
    RunResult RunHarvest(const QStringList& arguments) const;
    void StopSim();

    QString Host() const { return sim.Host(); }
    // How the lines of a run name simulated reader `k` when other rows list its host too, at
    // other ports: "HOST:PORT".
    QString Named(int k) const {
        return Host() + QLatin1Char(':') +
               QString::number(sim.Ports().at(static_cast<std::size_t>(k)));
    }
    // The requests reader `k` received, heartbeats left out, as "command" or "command ARG" with
    // the page, the log mark or the options byte: "read-log-page 3", "clear-log 40".
    QStringList Requests(int k) const;
    QJsonObject ReaderState(int k) const { return sim.ReaderState(k); }
    int LogCount(int k) const;
    // The summary lines of a run, "done: ..." and "stopped: ...", in order.
    static QStringList Summaries(const RunResult& run);
    // The text of the "detail: " line right after the stderr line that begins with `summary`
    // ("stopped: HOST: storing failed"); empty when no such line follows it.
    static QString DetailAfter(const RunResult& run, const QString& summary);

    site::testing::SiteFixture site;
    readersim::testing::SimProcess sim;
};

// The same on each engine: TEST_P(HarvestOnEngines, ...) runs on an SQLite file and on a
// PostgreSQL site.
class HarvestOnEngines : public ::testing::WithParamInterface<site::testing::SiteEngine>,
                         public HarvestTest {
  protected:
    HarvestOnEngines() : HarvestTest(GetParam()) {}
};


}  // namespace logharvest::testing
