#pragma once

// A site for CardLoader end to end: the program copied into a temporary directory with its own
// logs.mdb (or, on PostgreSQL, a database of its own on the test run's server), and the reader
// simulator as a child process. What the readers received is read from the state the simulator
// writes when it stops.

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "site/testing/qt_printers.h"
#include "site/testing/site_fixture.h"
#include "readersim/testing/sim_process.h"

namespace cardloader::testing {

// One card-block write as a reader received it.
struct BlockWrite {
    int connection = 0;
    int block = 0;
    QString payload;  // hex, lower case
    QString frame;    // hex, lower case, start to end byte
};

class LoaderSite : public ::testing::Test {
  protected:
    explicit LoaderSite(site::testing::SiteEngine engine = site::testing::SiteEngine::SQLite);
    void SetUp() override;

    // Starts the simulator with `readers` readers and the given extra options.
    void StartReaders(int readers, const QStringList& options = {});
    QString Port(int reader) const;
    // A readers row for simulated reader `reader`, reached as `host`.
    void AddReader(int reader, const QString& host) const;
    // Runs CardLoader to its end, then stops the simulator and loads its state.
    site::testing::RunResult Run(const QProcessEnvironment& environment =
                                      site::testing::SiteFixture::OffscreenEnvironment());
    // The same with the program's command line arguments, such as {"--jobs", "20"}.
    site::testing::RunResult Run(const QStringList& arguments,
                                  const QProcessEnvironment& environment =
                                      site::testing::SiteFixture::OffscreenEnvironment());

    // Command names the reader received, heartbeats left out.
    QStringList Commands(int reader) const;
    std::vector<BlockWrite> Blocks(int reader) const;
    bool Locked(int reader) const;
    int Connections(int reader) const;
    QJsonObject Request(int reader, const QString& command) const;

    site::testing::SiteFixture site;
    readersim::testing::SimProcess sim;

  private:
    QJsonArray Requests(int reader) const;
};

// The same on each engine: TEST_P(LoaderOnEngines, ...) runs on an SQLite file and on a
// PostgreSQL site.
class LoaderOnEngines : public ::testing::WithParamInterface<site::testing::SiteEngine>,
                        public LoaderSite {
  protected:
    LoaderOnEngines() : LoaderSite(GetParam()) {}
};


// The hex of one card entry: 01, the card number's low 24 bits, FF FF, and an ASCII name
// padded with spaces to 16 bytes.
QString EntryHex(qint64 cardNo, const QString& asciiName);
// The hex of a card-block write payload: 00 09 01, the block number low byte first, the
// entries, and empty entries up to 12.
QString BlockPayloadHex(int block, const QStringList& entries);

}  // namespace cardloader::testing
