#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "site/feedbook.h"
#include "site/feedsources.h"
#include "sitefeed/answers.h"
#include "sitefeed/config.h"
#include "sitefeed/sender.h"

namespace sitefeed {

class SiteWorker;

// How a sitefeed paces its sharing and its retries, all from two figures: the lease and the
// first pause. A lease is renewed four times within it; a sitefeed that could not renew for
// three quarters of it stops delivering, before another may take its destinations over.
struct FeedTimes {
    static constexpr double kDefaultLeaseSeconds = site::FeedBook::kLeaseSeconds;
    static constexpr double kDefaultFirstPauseSeconds = 1;

    double leaseSeconds = kDefaultLeaseSeconds;
    int renewMs = 10000;
    int roundMs = 1000;  // how often the sitefeeds of a server's site look at each other
    int fenceMs = 30000;
    double firstPauseSeconds = kDefaultFirstPauseSeconds;
    double longestPauseSeconds = 300;

    static FeedTimes For(double leaseSeconds, double firstPauseSeconds);
};

// What the metrics tell of a destination.
struct DestinationMetrics {
    qint64 delivered = 0;
    std::array<qint64, std::size(kFailureReasons)> failures{};
    qint64 deadLetters = 0;
    qint64 lagItems = 0;
    double lagSeconds = 0;
    bool up = true;
};

// One destination while this sitefeed serves it: its cursor, the batch under way, the next one
// read ahead, its retries. Everything it asks of the site goes to the site's thread and comes
// back queued; everything it sends goes to its sender, which answers queued too, so a slow
// destination holds up nothing but itself. One batch is under way at a time: its end is
// written (pending) before it is sent, and the cursor moves to it only once the destination
// acknowledged it, in one short statement that also writes the end of the next batch. A batch
// sent again (a retry, a restart, another sitefeed that took over) is the same batch.
class Destination : public QObject {
  public:
    Destination(DestinationConfig config, std::unique_ptr<Sender> sender, SiteWorker& worker,
                const FeedTimes& times, QString feeder);
    ~Destination() override;

    const DestinationConfig& Config() const { return config_; }
    bool Held() const { return held_; }

    // This sitefeed holds the destination now: `row` as the book has it, with the site's heads,
    // the items waiting (per kind, from the cursor to the heads) and its letters.
    void Begin(const site::FeedDestination& row, const site::FeedPositions& heads, double now,
               qint64 letters);
    // A look at the site: its heads, the items that came since the last look (per kind), the
    // destination's row, and how many of its letters are to be sent again.
    void OnLook(const site::FeedPositions& heads, const std::array<qint64, site::kFeedKindCount>& came,
                const site::FeedDestination& row, qint64 resendWaiting, double now);
    // Another sitefeed may serve it now (its lease was lost): stops at once.
    void Lost();
    // To be handed to another sitefeed: once the batch under way is answered, the row is
    // released and `released` is called.
    void HandOver(std::function<void()> released);
    // The program ends: a batch on its way is answered and written down first; `stopped` once
    // nothing is under way.
    void Stop(std::function<void()> stopped);
    // The stop has waited long enough: what is under way is given up (sent again next time).
    void Abandon();
    void Reopen() { sender_->Reopen(); }

    DestinationMetrics Metrics(double serverNow) const;

  private:
    void Pump();
    void Read(const site::FeedPositions& from, const site::FeedPositions& upTo, bool ahead);
    void Reading(Batch batch, bool ahead);
    void SendUnderWay();
    void Answered(const SendResult& result);
    void Acknowledge(std::vector<std::pair<site::FeedLetter, site::FeedRefusal>> letters,
                     std::size_t delivered);
    void Acknowledged(bool moved, std::size_t delivered, std::size_t refused, bool nextWritten);
    // Writes where the batch under way ends, then sends it.
    void WritePendingAndSend();
    void ReadLetters();
    void LettersAnswered(const SendResult& result);
    void Reload();
    void SiteTrouble(const QString& why);
    void Failed(const SendResult& result);
    void Release();
    void FinishStop();
    void WriteState(double now);
    // Since when the oldest item after `cursor` has waited, `lag` items waiting.
    std::optional<double> WaitingSince(const site::FeedPositions& cursor, qint64 lag) const;
    // The looks whose items are all delivered.
    void ForgetDelivered();
    bool Beyond(const site::FeedPositions& upTo) const;
    void Clear();

    DestinationConfig config_;
    std::unique_ptr<Sender> sender_;
    SiteWorker& worker_;
    FeedTimes times_;
    QString feeder_;

    bool held_ = false;
    bool stopping_ = false;
    std::function<void()> handOver_;  // set while being handed over
    std::function<void()> stopped_;   // set while stopping
    qint64 generation_ = 0;
    site::FeedPositions cursor_;
    site::FeedPositions heads_;
    std::optional<site::FeedPositions> pending_;  // a batch the last holder sent, to send again
    std::optional<Batch> underWay_;
    std::optional<Batch> ahead_;
    bool reading_ = false;
    bool readingAhead_ = false;
    bool writing_ = false;
    bool sending_ = false;
    bool waiting_ = false;  // for the retry timer
    qint64 resendWaiting_ = 0;
    Backoff backoff_;
    QTimer retry_;
    QTimer siteRetry_;

    // Since when items have waited: the looks that saw the site grow, oldest first, and the
    // time the row gave at the start, good while the cursor has not moved.
    struct Mark {
        double at;
        site::FeedPositions heads;
    };
    std::deque<Mark> marks_;
    std::optional<std::pair<double, site::FeedPositions>> seed_;
    std::optional<double> waitingWritten_;
    QString errorWritten_;
    QString error_;
    double stateWrittenAt_ = 0;
    double serverOffset_ = 0;  // the site's clock less this host's

    DestinationMetrics metrics_;
};

}  // namespace sitefeed
