#pragma once

#include <QDateTime>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace readersim {

// A record before the log numbers it.
struct StoredEvent {
    std::uint8_t kindBits = 0;
    std::uint32_t cardNo = 0;
    std::int32_t deviceTime = 0;

    friend bool operator==(const StoredEvent&, const StoredEvent&) = default;
};

// Cards and entry kinds drawn from a seed: a small pool of cards, as a site has, and mostly
// the two ordinary entry kinds.
class EventGenerator {
  public:
    explicit EventGenerator(std::uint32_t seed);
    std::uint32_t NextCard();
    std::uint8_t NextKind();
    // A random number in [low, high].
    std::uint32_t Between(std::uint32_t low, std::uint32_t high);

  private:
    std::mt19937 rng_;
    std::vector<std::uint32_t> cards_;
};

struct GeneratedLogSpec {
    std::size_t count = 0;
    std::uint32_t seed = 1;
    // This share of the records, spread evenly, carries a device time that does not decode.
    double invalidShare = 0;
    int days = 7;
    QDateTime end;  // invalid: now
};

// `count` records, oldest first, at distinct random seconds of the `days` before `end` (of
// more seconds when there are more records than that). The same spec gives the same log.
std::vector<StoredEvent> GenerateLog(const GeneratedLogSpec& spec);

// Records from a CSV file, one a line: time,card,mode. The time is "yyyy-MM-dd HH:mm:ss" (or
// with a T) in local time, or an integer taken as the raw device time (0x for hex), which is how
// times that do not decode are written; the card is 0 to 16777215; the mode is 1 (entry kind
// 00), 2 (01) or 0 (10). Empty lines, lines starting with # and a first line starting with
// "time" are skipped. Throws std::runtime_error naming the file and line of a bad line.
std::vector<StoredEvent> LoadLogCsv(const QString& path);

}  // namespace readersim
