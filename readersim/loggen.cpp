/*
 * Supplies the events to fill a reader's log with, either generated from a seed or read from a CSV
 * file. Generation draws cards, kinds and distinct times from a single random sequence, so the
 * order and number of draws are part of the result: an added or removed draw changes what follows
 * for the same seed. Loading takes the times as raw stamps or as dates, and stops with an
 * exception naming the line at the first bad entry.
 */
#include "loggen.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "cardlink/datetime.h"
#include "cardlink/devicetime.h"
#include "cardlink/logrecord.h"
#include "deviceclock.h"

namespace readersim {

namespace {

constexpr int kCardPoolSize = 64;
constexpr std::uint32_t kFirstCard = 100000;
constexpr std::uint32_t kLastCard = 999999;

// Device times that do not decode, in the ways a reader's clock goes wrong: never set, wrapped
// negative, a day or month slot left at 0.
std::int32_t InvalidDeviceTime(std::int32_t valid, std::uint32_t pick) {
    // The valid time is taken apart so that cases 2 and 3 can zero one field and keep the rest.
    // Case 1 sets the top bit instead, which makes the stamp negative.
    const cardlink::TDateTime decoded = cardlink::DecodeDeviceTime(valid);
    cardlink::CalendarTime parts = cardlink::DecodeDateTime(decoded);
    switch (pick % 4) {
        case 0:
            return 0;
        case 1:
            return static_cast<std::int32_t>(0x80000000u | static_cast<std::uint32_t>(valid));
        case 2:
            parts.day = 0;
            break;
        default:
            parts.month = 0;
            break;
    }
    return cardlink::EncodeDeviceTime(parts);
}

// Spreads the share evenly without using a random draw: an index is picked when the running total
// passes a whole number. A share of 0.25 picks indexes 3, 7, 11 and so on; 0 picks none and 1
// picks every one.
bool IsInvalidSlot(std::size_t index, double share) {
    return std::floor(static_cast<double>(index + 1) * share) >
           std::floor(static_cast<double>(index) * share);
}

}  // namespace

// Filling the pool takes the first 64 draws, so changing its size alters every later draw for a
// given seed.
EventGenerator::EventGenerator(std::uint32_t seed) : rng_(seed) {
    cards_.reserve(kCardPoolSize);
    for (int i = 0; i < kCardPoolSize; ++i) cards_.push_back(Between(kFirstCard, kLastCard));
}

// Both ends are included, and `low` must not exceed `high`. The width is computed in 64 bits
// because the full 32-bit range plus one would wrap to 0 and divide by zero.
std::uint32_t EventGenerator::Between(std::uint32_t low, std::uint32_t high) {
    // The engine's sequence is fixed by the standard; the distributions are not, so the
    // mapping to a range is done here to keep logs the same on every library.
    return low + static_cast<std::uint32_t>(rng_() % (static_cast<std::uint64_t>(high - low) + 1));
}

std::uint32_t EventGenerator::NextCard() {
    return cards_[Between(0, kCardPoolSize - 1)];
}

// Rolls 0 to 69 give kind 0, 70 to 94 kind 1 and 95 to 99 kind 2: 70, 25 and 5 percent.
std::uint8_t EventGenerator::NextKind() {
    const std::uint32_t roll = Between(0, 99);
    if (roll < 70) return 0;
    if (roll < 95) return 1;
    return 2;
}

std::vector<StoredEvent> GenerateLog(const GeneratedLogSpec& spec) {
    std::vector<StoredEvent> events;
    if (spec.count == 0) return events;
    EventGenerator generator(spec.seed);
    // The span needs at least one second per record: 100000 records over 1 day widen it from 86400
    // to 100000 seconds.
    const std::uint32_t span =
        std::max<std::uint32_t>(static_cast<std::uint32_t>(std::max(1, spec.days)) * 86400u,
                                static_cast<std::uint32_t>(spec.count));

    // Distinct seconds of the span, drawn by Floyd's method, so that no two records of a
    // reader share a time and the log fits the span exactly.
    std::unordered_set<std::uint32_t> chosen;
    chosen.reserve(spec.count);
    // Each pass adds exactly one value. A repeated pick is replaced by j, which cannot be present
    // yet, as earlier passes only added smaller values. For span 5 and count 3, picks 1, 1, 0 at j
    // = 2, 3, 4 give 1, 3, 0.
    for (std::uint32_t j = span - static_cast<std::uint32_t>(spec.count); j < span; ++j) {
        const std::uint32_t pick = generator.Between(0, j);
        chosen.insert(chosen.count(pick) != 0 ? j : pick);
    }
    std::vector<std::uint32_t> offsets(chosen.begin(), chosen.end());
    // Puts the records in time order, and removes the set's iteration order, which differs between
    // libraries.
    std::sort(offsets.begin(), offsets.end());

    // Without a valid end the times follow the current clock, so a repeatable log needs both the
    // seed and the end fixed.
    const QDateTime end = spec.end.isValid() ? spec.end : QDateTime::currentDateTime();
    events.resize(spec.count);
    for (std::size_t i = 0; i < spec.count; ++i) {
        StoredEvent& e = events[i];
        e.cardNo = generator.NextCard();
        e.kindBits = generator.NextKind();
        // Offsets run from 0 to span - 1, so records lie between `span` seconds and 1 second
        // before the end.
        e.deviceTime = DeviceTimeOf(end.addSecs(-static_cast<qint64>(span - offsets[i])));
        if (IsInvalidSlot(i, spec.invalidShare)) {
            // This draw happens only for invalid slots, so another share also changes the cards
            // and kinds that follow.
            e.deviceTime = InvalidDeviceTime(e.deviceTime, generator.Between(0, 3));
        }
    }
    return events;
}

namespace {

[[noreturn]] void Fail(const QString& path, int line, const QString& reason) {
    throw std::runtime_error(
        QStringLiteral("%1:%2: %3").arg(path).arg(line).arg(reason).toStdString());
}

bool ParseRawTime(const QString& text, std::int32_t& value) {
    bool ok = false;
    const qlonglong number = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                                 ? text.mid(2).toLongLong(&ok, 16)
                                 : text.toLongLong(&ok, 10);
    // Signed and unsigned spellings of a stamp are both accepted: 0x80000000 and -2147483648 give
    // the same value.
    if (!ok || number < INT32_MIN || number > UINT32_MAX) return false;
    value = static_cast<std::int32_t>(static_cast<std::uint32_t>(number));
    return true;
}

std::optional<std::int32_t> ParseTime(const QString& text) {
    std::int32_t raw = 0;
    // Raw numbers come first, so "20240101" is a stamp, not a date. They are not checked for
    // decoding, which lets a file hold broken times.
    if (ParseRawTime(text, raw)) return raw;
    QDateTime time = QDateTime::fromString(text, cardlink::kRecTimeFormat);
    if (!time.isValid()) time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid()) return std::nullopt;
    return DeviceTimeOf(time);
}

// Only the plain digits of a mode: "01" or "+1" is a typing slip, not mode 1.
std::optional<std::uint8_t> KindForMode(const QString& text) {
    bool ok = false;
    const int mode = text.toInt(&ok);
    if (!ok || QString::number(mode) != text) return std::nullopt;
    return cardlink::KindOfMode(mode);
}

}  // namespace

std::vector<StoredEvent> LoadLogCsv(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        throw std::runtime_error(
            QStringLiteral("%1: %2").arg(path, file.errorString()).toStdString());
    }
    std::vector<StoredEvent> events;
    int lineNumber = 0;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        // Counted before blank and comment lines are skipped, so that errors give the line's true
        // place in the file.
        ++lineNumber;
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        if (lineNumber == 1 && line.startsWith(QLatin1String("time"), Qt::CaseInsensitive)) {
            continue;
        }
        const QStringList fields = line.split(QLatin1Char(','));
        if (fields.size() != 3) Fail(path, lineNumber, QStringLiteral("expected time,card,mode"));
        const auto time = ParseTime(fields[0].trimmed());
        if (!time) Fail(path, lineNumber, QStringLiteral("bad time '%1'").arg(fields[0].trimmed()));
        bool ok = false;
        const qulonglong card = fields[1].trimmed().toULongLong(&ok);
        if (!ok || card > 0xFFFFFF) {
            Fail(path, lineNumber, QStringLiteral("bad card number '%1'").arg(fields[1].trimmed()));
        }
        const auto kind = KindForMode(fields[2].trimmed());
        if (!kind) Fail(path, lineNumber, QStringLiteral("bad mode '%1'").arg(fields[2].trimmed()));
        // Events keep the file's order; they are not sorted by time.
        events.push_back({*kind, static_cast<std::uint32_t>(card), *time});
    }
    return events;
}

}  // namespace readersim
