#pragma once

#include <QObject>
#include <QString>
#include <memory>
#include <thread>

#include "sitefeed/answers.h"
#include "sitefeed/config.h"
#include "sitefeed/secrets.h"
#include "sitefeed/sender.h"

namespace sitefeed {

// An MQTT broker, through libmosquitto: each item published at QoS 1 to its topic
// (TopicOf), a reader's state retained; PREFIX/feed carries "online" (retained) while the
// feed is connected, and the connection's last will sets it to "offline". A batch is delivered
// when the broker has acknowledged each of its items. The connection lives on a thread of the
// sender's own, which opens it again after the same pauses as a failed delivery when it is
// lost; publishing never waits for the network.
class Mqtt : public Sender {
  public:
    Mqtt(const DestinationConfig& config, Credentials credentials, double firstPauseSeconds,
         double longestPauseSeconds);
    ~Mqtt() override;

    void Start() override;
    void Send(const Batch& batch, std::function<void(const SendResult&)> done) override;
    void Abort() override;
    // Says "offline" before it goes: a clean stop leaves no will to be told.
    void Stop(std::function<void()> stopped) override;
    bool Up() const override;

  private:
    struct State;
    static void Loop(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
    QObject context_;
};

}  // namespace sitefeed
