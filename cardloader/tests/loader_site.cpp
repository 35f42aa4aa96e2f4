/*
 * Drives one end-to-end run and turns the simulator's record of it into values that tests can
 * compare. A test starts the readers, adds their rows and calls Run, which also stops the
 * simulator; the accessors read its state and so belong after Run. The free functions build the
 * expected bytes separately from the program.
 */
#include "loader_site.h"

namespace cardloader::testing {

LoaderSite::LoaderSite(site::testing::SiteEngine engine)
    : site(QStringLiteral("cardloader"), engine) {}

void LoaderSite::SetUp() {
    site.CreateDatabase();
}

void LoaderSite::StartReaders(int readers, const QStringList& options) {
    QStringList arguments{QStringLiteral("--readers"), QString::number(readers)};
    arguments << options;
    ASSERT_TRUE(sim.Start(arguments)) << sim.ErrorText().toStdString();
}

QString LoaderSite::Port(int reader) const {
    // The simulator must already be running, since the port is taken from its list.
    return QString::number(sim.Ports().at(static_cast<std::size_t>(reader)));
}

void LoaderSite::AddReader(int reader, const QString& host) const {
    site.AddReader({host, Port(reader)});
}

site::testing::RunResult LoaderSite::Run(const QProcessEnvironment& environment) {
    return Run(QStringList(), environment);
}

site::testing::RunResult LoaderSite::Run(const QStringList& arguments,
                                          const QProcessEnvironment& environment) {
    const site::testing::RunResult run = site.Run(arguments, 60000, environment);
    // Stopping comes after the program has ended, because the state is written on stopping. A
    // failure is recorded without leaving the function, so the caller still gets the run's result.
    EXPECT_TRUE(sim.Stop()) << sim.ErrorText().toStdString();
    return run;
}

QJsonArray LoaderSite::Requests(int reader) const {
    return sim.ReaderState(reader).value(QStringLiteral("requests")).toArray();
}

QStringList LoaderSite::Commands(int reader) const {
    QStringList commands;
    for (const QJsonValue& request : Requests(reader)) {
        const QString command = request.toObject().value(QStringLiteral("command")).toString();
        // Heartbeats are dropped so that tests can compare the whole command list exactly.
        if (command != QLatin1String("heartbeat")) commands << command;
    }
    return commands;
}

std::vector<BlockWrite> LoaderSite::Blocks(int reader) const {
    std::vector<BlockWrite> blocks;
    for (const QJsonValue& value : Requests(reader)) {
        const QJsonObject request = value.toObject();
        // Repeated writes of a block are kept, in the order of the record, so retries can be
        // counted.
        if (request.value(QStringLiteral("command")).toString() !=
            QLatin1String("write-card-block"))
            continue;
        blocks.push_back({request.value(QStringLiteral("connection")).toInt(),
                          request.value(QStringLiteral("block")).toInt(),
                          request.value(QStringLiteral("payload")).toString(),
                          request.value(QStringLiteral("frame")).toString()});
    }
    return blocks;
}

bool LoaderSite::Locked(int reader) const {
    // A missing value reads as false, so an expectation of false alone does not prove that a state
    // was loaded.
    return sim.ReaderState(reader).value(QStringLiteral("locked")).toBool();
}

int LoaderSite::Connections(int reader) const {
    return sim.ReaderState(reader).value(QStringLiteral("connectionsAccepted")).toInt();
}

// Returns the first request with that command, or an empty object if there is none.
QJsonObject LoaderSite::Request(int reader, const QString& command) const {
    for (const QJsonValue& request : Requests(reader)) {
        if (request.toObject().value(QStringLiteral("command")).toString() == command) {
            return request.toObject();
        }
    }
    return {};
}

QString EntryHex(qint64 cardNo, const QString& asciiName) {
    // The last argument cuts longer names: "ABCDEFGHIJKLMNOPQRST" ends at "P".
    const QByteArray name = asciiName.toLatin1().leftJustified(16, ' ', true);
    // Number 1000 becomes 0003e8, high byte first; (1 << 24) + 5 loses its top bit and becomes
    // 000005.
    return QStringLiteral("01%1ffff").arg(cardNo & 0xFFFFFF, 6, 16, QLatin1Char('0')) +
           QString::fromLatin1(name.toHex());
}

QString BlockPayloadHex(int block, const QStringList& entries) {
    // Block 1 gives 0100 and block 258 (0x0102) gives 0201.
    QString hex = QStringLiteral("000901%1%2")
                      .arg(block & 0xFF, 2, 16, QLatin1Char('0'))
                      .arg(block >> 8, 2, 16, QLatin1Char('0'));
    hex += entries.join(QString());
    // An empty entry is 44 digits, or 22 bytes, as long as one from EntryHex. Twelve entries get
    // no filling; callers must not pass more, as nothing is cut.
    for (qsizetype k = entries.size(); k < 12; ++k) hex += QString(44, QLatin1Char('f'));
    return hex;
}

}  // namespace cardloader::testing
