#pragma once

#include <QJsonObject>
#include <QObject>
#include <QTimer>
#include <memory>
#include <vector>

#include "simconfig.h"
#include "simreader.h"

namespace readersim {

// All readers of one run, served by the thread that owns this object.
class Simulator : public QObject {
    Q_OBJECT

  public:
    explicit Simulator(SimConfig config, QObject* parent = nullptr);
    ~Simulator() override;

    // Builds every reader's log and starts listening, reader by reader. False with a reason
    // when a log file cannot be read or a port cannot be bound; nothing listens then.
    bool Start(QString* error);

    int ReaderCount() const { return static_cast<int>(readers_.size()); }
    SimReader& Reader(int index) { return *readers_.at(static_cast<std::size_t>(index)); }
    const SimReader& Reader(int index) const {
        return *readers_.at(static_cast<std::size_t>(index));
    }

    // Every connected reader sends its @usr2 messages; returns how many readers sent any.
    int SendSignalMessages();

    // {"readers": [...]}, each as ReaderStateJson describes.
    QJsonObject State() const;
    QString Summary() const;
    // Writes State() to `path` through a temporary file, so no reader sees half a file.
    bool WriteState(const QString& path, QString* error) const;

  signals:
    // No reader has had a connection for the configured idle time.
    void idleTimeout();

  private:
    void OnConnectionChanged();

    SimConfig config_;
    std::vector<std::unique_ptr<SimReader>> readers_;
    QTimer idleTimer_;
};

}  // namespace readersim
