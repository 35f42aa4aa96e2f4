/*
 * Turns fault switches into settings and then decides, request by request, how the reader
 * misbehaves. Each accepted switch changes its own fields of one FaultSet, so several switches
 * combine. A FaultPlan holds that set with running counts and returns a RequestPlan for each
 * request; since the counts advance on every call, each request must be passed to Next once, in
 * order of arrival.
 */
#include "faults.h"

#include <algorithm>
#include <cmath>

#include <QStringList>

namespace readersim {

namespace {

bool Fail(QString* error, const QString& text) {
    if (error) *error = text;
    return false;
}

// `out` is written only on success, so a rejected number leaves the earlier setting or default in
// place.
bool ToCount(const QString& text, int minimum, int& out) {
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum) return false;
    out = value;
    return true;
}

}  // namespace

bool ApplyFault(FaultSet& f, const QString& switchText, QString* error) {
    const qsizetype eq = switchText.indexOf(QLatin1Char('='));
    const QString name = eq < 0 ? switchText : switchText.left(eq);
    const bool hasValue = eq >= 0;
    const QString value = hasValue ? switchText.mid(eq + 1) : QString();
    const auto bad = [&] {
        return Fail(error, QStringLiteral("bad value in fault '%1'").arg(switchText));
    };
    const auto needsValue = [&](int minimum, int& out) {
        return hasValue && ToCount(value, minimum, out) ? true : bad();
    };
    // A bare name takes the fallback, but "noise=" has a value, the empty text, and is refused.
    const auto optionalValue = [&](int fallback, int minimum, int& out) {
        if (!hasValue) {
            out = fallback;
            return true;
        }
        return ToCount(value, minimum, out) ? true : bad();
    };
    int n = 0;
    // A switch that takes no value fails this test when given one, so "silent=1" ends up reported
    // as an unknown fault.
    if (name == QLatin1String("silent") && !hasValue) {
        f.silent = true;
    } else if (name == QLatin1String("stop-after")) {
        if (!needsValue(0, n)) return false;
        f.stopAfter = n;
    } else if (name == QLatin1String("stop-at-page") || name == QLatin1String("stop-at-block")) {
        // The limit is compared with a 16-bit request word, so a larger number is refused before
        // the cast could cut it down.
        if (!needsValue(0, n) || n > 0xFFFF) return bad();
        (name.endsWith(QLatin1String("page")) ? f.stopAtPage : f.stopAtBlock) =
            static_cast<std::uint16_t>(n);
    } else if (name == QLatin1String("delay")) {
        return needsValue(0, f.delayMs);
    } else if (name == QLatin1String("drop-every")) {
        return needsValue(1, f.dropEvery);
    } else if (name == QLatin1String("byte-by-byte")) {
        // A gap of 0 is a real setting, distinct from the switch being absent, which is why the
        // field is optional and the number goes through `n`.
        if (!optionalValue(1, 0, n)) return false;
        f.byteGapMs = n;
    } else if (name == QLatin1String("noise")) {
        return optionalValue(8, 1, f.noiseBytes);
    } else if (name == QLatin1String("bad-checksum")) {
        return optionalValue(1, 1, f.badChecksumEvery);
    } else if (name == QLatin1String("close-mid-reply")) {
        return needsValue(1, f.closeMidReply);
    } else if (name == QLatin1String("capacity-change")) {
        if (!hasValue || value == QLatin1String("both")) {
            f.capacityChange = FaultSet::CapacityChange::Both;
        } else if (value == QLatin1String("mark")) {
            f.capacityChange = FaultSet::CapacityChange::Mark;
        } else if (value == QLatin1String("count")) {
            f.capacityChange = FaultSet::CapacityChange::Count;
        } else {
            return bad();
        }
    } else if (name == QLatin1String("stream") && !hasValue) {
        f.stream = true;
    } else if (name == QLatin1String("refuse")) {
        return needsValue(1, f.refuseMs);
    } else if (name == QLatin1String("stray")) {
        return needsValue(1, f.strayBefore);
    } else if (name == QLatin1String("append-at")) {
        return needsValue(1, f.appendAt);
    } else if (name == QLatin1String("restart-after")) {
        const QStringList parts = value.split(QLatin1Char(','));
        // Splitting gives at least one part even for an empty value, so parts[0] exists. "5,200"
        // means after request 5, down for 200 ms; "5" keeps the down time already set.
        if (!hasValue || parts.size() > 2 || !ToCount(parts[0], 1, f.restartAfter)) return bad();
        if (parts.size() == 2 && !ToCount(parts[1], 1, f.restartDownMs)) return bad();
    } else if (name == QLatin1String("restart-every")) {
        const QStringList parts = value.split(QLatin1Char(','));
        bool ok = false;
        const double seconds = parts[0].toDouble(&ok);
        // Written as !(seconds > 0) so that "nan", which parses as a number, is refused too. The
        // upper bound keeps the milliseconds within an int.
        if (!hasValue || parts.size() > 2 || !ok || !(seconds > 0) || seconds > 86400) return bad();
        // 0 would mean that the fault is off, so a tiny period such as 0.0004 s, which rounds to
        // 0, becomes 1 ms.
        f.restartEveryMs = std::max(1, static_cast<int>(std::lround(seconds * 1000)));
        if (parts.size() == 2 && !ToCount(parts[1], 1, f.restartDownMs)) return bad();
    } else {
        return Fail(error, QStringLiteral("unknown fault '%1'").arg(switchText));
    }
    return true;
}

const char* OutcomeName(RequestPlan::Serve serve) {
    switch (serve) {
        case RequestPlan::Serve::Answer:
            return "answered";
        case RequestPlan::Serve::Withhold:
            return "unanswered";
        case RequestPlan::Serve::Ignore:
            return "ignored";
    }
    return "ignored";
}

// Tells whether this request trips a stop; Next makes the result permanent. With stop-after=3,
// request 3 is still answered and request 4 trips it.
bool FaultPlan::StopsAt(const Request& request, int number) const {
    if (faults_.stopAfter && number > *faults_.stopAfter) return true;
    if (faults_.stopAtPage && request.kind == RequestKind::ReadLogPage &&
        request.word >= *faults_.stopAtPage) {
        return true;
    }
    return faults_.stopAtBlock && request.kind == RequestKind::WriteCardBlock &&
           request.word >= *faults_.stopAtBlock;
}

RequestPlan FaultPlan::Next(const Request& request) {
    RequestPlan plan;
    // Leaves before any count moves; a stopped reader ignores heartbeats as well.
    if (request.kind == RequestKind::Heartbeat) {
        if (Stopped()) plan.serve = RequestPlan::Serve::Ignore;
        return plan;
    }
    const int number = ++requests_;
    // Set ahead of the early returns below, so both hold even for a request that is ignored or
    // withheld. Numbers start at 1, so a setting of 0 never matches.
    plan.restartAfter = faults_.restartAfter == number;
    plan.appendFirst = faults_.appendAt == number;
    // Once tripped, the stop holds for good: after stop-at-page=5 meets page 5, a later request
    // for page 2 is ignored too.
    if (!stopped_ && StopsAt(request, number)) stopped_ = true;
    // An unknown request uses up a number but does not stop the reader.
    if (Stopped() || request.kind == RequestKind::Unknown) {
        plan.serve = RequestPlan::Serve::Ignore;
        return plan;
    }
    if (faults_.dropEvery > 0 && number % faults_.dropEvery == 0) {
        plan.serve = RequestPlan::Serve::Withhold;
        return plan;
    }
    // Only answered requests reach this count. With drop-every=2 and bad-checksum=2, requests 1
    // and 3 are replies 1 and 2, so request 3 gets the wrong check byte. The cut and the stray
    // frame go by request number instead, and do not happen if that request was withheld.
    ++replies_;
    plan.corruptChecksum = faults_.badChecksumEvery > 0 && replies_ % faults_.badChecksumEvery == 0;
    plan.cutMidway = faults_.closeMidReply == number;
    plan.strayFirst = faults_.strayBefore == number;
    if (request.kind == RequestKind::GetCapacity) {
        ++capacityRequests_;
        plan.shiftCapacity =
            faults_.capacityChange != FaultSet::CapacityChange::None && capacityRequests_ % 2 == 0;
    }
    return plan;
}

}  // namespace readersim
