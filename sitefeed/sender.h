#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "site/feedsources.h"
#include "sitefeed/answers.h"
#include "sitefeed/items.h"

namespace sitefeed {

// Items sent together: the next ones after a destination's cursor, up to `end`, or dead
// letters sent again.
struct Batch {
    std::vector<Item> items;
    site::FeedPositions end;  // the cursor once they are acknowledged
    QString deliveryId;
    std::vector<qint64> letters;  // the dead letters these items are, when sent again
    bool Resend() const { return !letters.empty(); }
};

// How a destination answered a batch.
struct SendResult {
    enum class Kind {
        Delivered,  // every item, but those in `refused`
        Retry,      // none: send the batch again later
        Refused,    // none, and none will be: every item becomes a dead letter
    };
    Kind kind = Kind::Retry;
    FailureReason reason = FailureReason::Connect;  // of a Retry or a refusal
    QString error;  // one line for the log and last_error, naming no secret
    std::optional<double> retryAfterSeconds;
    int status = 0;   // the answer that refused, for the dead letters
    QString answer;   // up to 1 KiB of it
    std::vector<std::size_t> refused;  // items of a delivered batch that were refused alone
};

// Where a destination's items go: a receiver over HTTP, a broker, a file. A sender takes one
// batch at a time and answers each with one SendResult on the event loop, never waiting on it.
class Sender {
  public:
    virtual ~Sender() = default;
    virtual void Start() {}
    virtual void Send(const Batch& batch, std::function<void(const SendResult&)> done) = 0;
    // Gives up the batch under way, whose answer never comes then.
    virtual void Abort() = 0;
    // Ends what the sender holds (a connection, a file); `stopped` once it has.
    virtual void Stop(std::function<void()> stopped) { stopped(); }
    // Whether the destination is reachable as far as the sender knows.
    virtual bool Up() const = 0;
    // SIGHUP: a file is opened again before the next write.
    virtual void Reopen() {}
};

}  // namespace sitefeed
