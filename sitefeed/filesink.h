#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <thread>

#include "sitefeed/sender.h"

namespace sitefeed {

// A file destination: one item a line, appended and synced to disk before the batch counts as
// delivered. Writing and syncing happen on a thread of the sender's own, so that a slow disk
// holds up only this destination. SIGHUP (Reopen) has the file opened again before the next
// write, so that logrotate can move it away.
class FileSink : public Sender {
  public:
    explicit FileSink(QString path);
    ~FileSink() override;

    void Start() override;
    void Send(const Batch& batch, std::function<void(const SendResult&)> done) override;
    void Abort() override;
    void Stop(std::function<void()> stopped) override;
    bool Up() const override { return up_; }
    void Reopen() override;

  private:
    struct State;
    static void Loop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
    QObject context_;
    bool up_ = true;
};

}  // namespace sitefeed
