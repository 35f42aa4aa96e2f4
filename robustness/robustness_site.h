#pragma once

// Helpers for the robustness tests: a site (program copy and logs.mdb) served by the reader
// simulator, what the simulated readers hold afterwards, the expected card blocks, and the
// matrices that the fault tests print.

#include <QJsonArray>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "readersim/testing/sim_process.h"
#include "site/testing/site_fixture.h"

namespace robustness {

// One record of a simulated reader's log: local time "yyyy-MM-dd HH:mm:ss", card, mode.
struct LogLine {
    QString time;
    qint64 card = 0;
    int mode = 1;
};

// `count` valid records a minute apart from `start` ("yyyy-MM-dd HH:mm:ss"), cards from
// `firstCard` on, modes 1, 2, 0 in turn.
std::vector<LogLine> Sequence(int count, qint64 firstCard, const QString& start);

// A record is known by its time and card, as the duplicate rule knows it.
using RecordKey = std::pair<QString, qint64>;
inline RecordKey KeyOf(const LogLine& line) {
    return {line.time, line.card};
}

// One card of a card list.
struct Card {
    qint64 number = 0;
    QString name;  // ASCII

    friend bool operator==(const Card&, const Card&) = default;
};

// The hex of the card-block write payloads that carry `cards`: one per block, block 0 first.
QStringList ExpectedBlockPayloads(const std::vector<Card>& cards);

// The environment of a program under test: offscreen, with every name lookup answered on the
// machine (offline_resolver.cpp). `hosts` lists the names that resolve, each to its address.
QProcessEnvironment OfflineEnvironment(const std::map<QString, QString>& hosts);

// A program run and the wall-clock time it took.
struct TimedRun {
    site::testing::RunResult result;
    double seconds = 0;
};
TimedRun RunTimed(const site::testing::SiteFixture& site, int timeLimitMs,
                  const QProcessEnvironment& environment);

// One request a simulated reader received.
struct HeardRequest {
    QString command;     // "lock", "read-log-page", ...
    qint64 atMs = 0;     // when it arrived, in ms since the epoch
    int number = -1;     // the page of a page request, the block of a block write
    int connection = 0;  // counted from 1 over the reader's life
};

// What a simulated reader reports about itself after the run.
class ReaderReport {
  public:
    explicit ReaderReport(QJsonObject state) : state_(std::move(state)) {}

    // Command names received, heartbeats left out ("lock", "read-log-page", ...).
    QStringList Commands() const;
    bool Received(const QString& command) const { return Commands().contains(command); }
    bool Locked() const { return state_[QStringLiteral("locked")].toBool(); }
    // The records still in the log that have a valid time.
    std::set<RecordKey> LogKeys() const;
    // Every card-block write received: block number and payload hex.
    std::vector<std::pair<int, QString>> BlockWrites() const;
    // Every request received in order, heartbeats left out.
    std::vector<HeardRequest> History() const;
    // The cards in the reader's memory, block by block, names without their padding.
    std::vector<Card> CardList() const;

  private:
    QJsonArray Requests() const;
    QJsonObject state_;
};

// Writes `lines` as a simulator log file (--log-csv) in `dir`; returns its path.
QString WriteLogCsv(const QString& dir, const QString& name, const std::vector<LogLine>& lines);

// The keys of the rows of `records`.
std::vector<RecordKey> StoredKeys(const site::testing::SiteFixture& site);

// The invariant for one reader: which of its records went where.
struct Accounting {
    int stored = 0;  // its records in `records` (a record read during the run included)
    int left = 0;    // records still on the reader
    int lost = 0;    // records of its original log in neither place
    int twice = 0;   // records stored more than once
};
// `original` is the reader's log before the runs, `reader` its state after them, `stored` the
// keys of every row of `records`.
Accounting Account(const std::vector<LogLine>& original, const ReaderReport& reader,
                   const std::vector<RecordKey>& stored);

// A table printed when the test program ends, one row per case that ran.
void AddMatrixRow(const QString& title, const QStringList& header, const QStringList& cells);
void PrintMatrices();

}  // namespace robustness
