#include "answers.h"

#include <algorithm>
#include <cmath>

namespace sitefeed {

namespace {

constexpr double kLongestRetryAfter = 3600;

}  // namespace

const char* ReasonName(FailureReason reason) {
    switch (reason) {
        case FailureReason::Connect:
            return "connect";
        case FailureReason::Tls:
            return "tls";
        case FailureReason::Timeout:
            return "timeout";
        case FailureReason::Http:
            return "http";
        case FailureReason::Broker:
            return "broker";
        case FailureReason::File:
            return "file";
    }
    return "";
}

HttpVerdict JudgeHttpAnswer(int status, const QByteArray& retryAfter, const QDateTime& now) {
    HttpVerdict verdict;
    if (status >= 200 && status <= 299) {
        verdict.kind = HttpVerdict::Kind::Delivered;
    } else if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
        verdict.kind = HttpVerdict::Kind::Retry;
        if (status == 429 || status == 503) verdict.retryAfterSeconds = ParseRetryAfter(retryAfter, now);
    } else {
        verdict.kind = HttpVerdict::Kind::Refused;
    }
    return verdict;
}

std::optional<double> ParseRetryAfter(const QByteArray& value, const QDateTime& now) {
    const QByteArray text = value.trimmed();
    if (text.isEmpty()) return std::nullopt;
    bool ok = false;
    const qlonglong seconds = text.toLongLong(&ok);
    if (ok) {
        if (seconds < 0) return std::nullopt;
        return std::min<double>(static_cast<double>(seconds), kLongestRetryAfter);
    }
    // An HTTP date ("Wed, 21 Oct 2015 07:28:00 GMT") reads as one of RFC 2822 once its zone is
    // written as an offset.
    QString date = QString::fromLatin1(text);
    if (date.endsWith(QLatin1String(" GMT"))) date = date.chopped(4) + QStringLiteral(" +0000");
    const QDateTime at = QDateTime::fromString(date, Qt::RFC2822Date);
    if (!at.isValid()) return std::nullopt;
    const double wait = static_cast<double>(now.msecsTo(at)) / 1000.0;
    if (wait <= 0) return std::nullopt;
    return std::min(wait, kLongestRetryAfter);
}

double Backoff::Next() {
    const double pause = first_ * std::pow(2.0, std::min(tries_, 30));
    ++tries_;
    return std::min(pause, longest_);
}

}  // namespace sitefeed
