/*
 * Runs a set of simulated readers on the event loop of the owning thread. Start builds each
 * reader's log, opens its port and fills readers_, which is what State, Summary and WriteState
 * later walk through. One timer watches the whole set: a connection change on any reader leads to
 * OnConnectionChanged, which stops or arms it, and idleTimeout is emitted when it runs out.
 */
#include "simulator.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSaveFile>
#include <stdexcept>

#include "statejson.h"
#include "summary.h"

namespace readersim {

namespace {

// A CSV path wins over the generator settings in config.log. Exceptions from either source pass
// through to Start, which turns them into its error text.
std::vector<StoredEvent> InitialLog(const ReaderConfig& config) {
    if (!config.csvPath.isEmpty()) return LoadLogCsv(config.csvPath);
    return GenerateLog(config.log);
}

}  // namespace

Simulator::Simulator(SimConfig config, QObject* parent)
    : QObject(parent), config_(std::move(config)) {
    idleTimer_.setSingleShot(true);
    connect(&idleTimer_, &QTimer::timeout, this, &Simulator::idleTimeout);
}

Simulator::~Simulator() = default;

bool Simulator::Start(QString* error) {
    const QHostAddress address(config_.bind);
    if (address.isNull()) {
        if (error) *error = QStringLiteral("'%1' is not an IP address").arg(config_.bind);
        return false;
    }
    // A repeated Start replaces the earlier readers instead of adding to them. The failure exits
    // below clear the list too, so a failed Start leaves no half-built set behind.
    readers_.clear();
    for (std::size_t k = 0; k < config_.readers.size(); ++k) {
        std::vector<StoredEvent> log;
        try {
            log = InitialLog(config_.readers[k]);
        } catch (const std::exception& e) {
            if (error) *error = QString::fromStdString(e.what());
            readers_.clear();
            return false;
        }
        auto reader =
            std::make_unique<SimReader>(static_cast<int>(k), config_.readers[k], std::move(log));
        // Port 0 is passed on unchanged for each reader, while a real base port counts up by
        // index: base 5000 gives reader 2 port 5002.
        const quint16 port = config_.basePort == 0
                                 ? 0
                                 : static_cast<quint16>(config_.basePort + static_cast<int>(k));
        QString why;
        if (!reader->Listen(address, port, &why)) {
            if (error) {
                *error = QStringLiteral("reader %1: cannot listen on %2:%3: %4")
                             .arg(k)
                             .arg(config_.bind)
                             .arg(port)
                             .arg(why);
            }
            readers_.clear();
            return false;
        }
        connect(reader.get(), &SimReader::connectionChanged, this, &Simulator::OnConnectionChanged);
        readers_.push_back(std::move(reader));
    }
    // Arms the idle timer before anyone has connected, so a run that nobody ever joins times out
    // as well.
    OnConnectionChanged();
    return true;
}

void Simulator::OnConnectionChanged() {
    // A negative idle time switches the idle exit off.
    if (config_.idleExitMs < 0) return;
    const bool anyConnected =
        std::any_of(readers_.begin(), readers_.end(), [](const auto& r) { return r->Connected(); });
    if (anyConnected) {
        idleTimer_.stop();
    } else if (!idleTimer_.isActive()) {
        // Started only when not already running, so further changes with nobody connected do not
        // push the deadline back.
        idleTimer_.start(config_.idleExitMs);
    }
}

int Simulator::SendSignalMessages() {
    int readers = 0;
    // Adds 1 for each reader that sent something, not its number of messages: results 3, 0 and 2
    // give 2.
    for (const auto& r : readers_) readers += r->SendSignalMessages() > 0;
    return readers;
}

QJsonObject Simulator::State() const {
    QJsonArray readers;
    for (const auto& r : readers_) readers.append(ReaderStateJson(*r));
    return {{"readers", readers}};
}

QString Simulator::Summary() const {
    QString text;
    for (const auto& r : readers_) text += ReaderSummary(*r);
    return text;
}

bool Simulator::WriteState(const QString& path, QString* error) const {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (error) *error = file.errorString();
        return false;
    }
    // The result of write is not looked at here because QSaveFile remembers a write error and
    // commit then fails, leaving an existing file at path as it was.
    file.write(QJsonDocument(State()).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        if (error) *error = file.errorString();
        return false;
    }
    return true;
}

}  // namespace readersim
