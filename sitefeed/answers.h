#pragma once

#include <QByteArray>
#include <QDateTime>
#include <optional>

namespace sitefeed {

// Why a delivery failed, as the metrics name it.
enum class FailureReason { Connect, Tls, Timeout, Http, Broker, File };
inline constexpr FailureReason kFailureReasons[] = {
    FailureReason::Connect, FailureReason::Tls,    FailureReason::Timeout,
    FailureReason::Http,    FailureReason::Broker, FailureReason::File};
const char* ReasonName(FailureReason reason);

// What an HTTP answer means for the batch it answers: 2xx delivered it; 408, 429 and 5xx ask
// for it again later (after the Retry-After that a 429 or 503 names, when it names one);
// anything else refuses its items, which become dead letters.
struct HttpVerdict {
    enum class Kind { Delivered, Retry, Refused };
    Kind kind = Kind::Retry;
    std::optional<double> retryAfterSeconds;
};
HttpVerdict JudgeHttpAnswer(int status, const QByteArray& retryAfter, const QDateTime& now);

// A Retry-After header: seconds, or an HTTP date; none for anything else or a time past.
// Kept within an hour, so that a receiver's typing error cannot stop a destination for days.
std::optional<double> ParseRetryAfter(const QByteArray& value, const QDateTime& now);

// The pauses between tries: `first`, then doubling up to `longest`; Reset after a success.
class Backoff {
  public:
    explicit Backoff(double firstSeconds = 1, double longestSeconds = 300)
        : first_(firstSeconds), longest_(longestSeconds) {}
    // The pause before the next try.
    double Next();
    void Reset() { tries_ = 0; }
    int Tries() const { return tries_; }

  private:
    double first_;
    double longest_;
    int tries_ = 0;
};

}  // namespace sitefeed
