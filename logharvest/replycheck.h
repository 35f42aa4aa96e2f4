#pragma once

#include <cstdint>
#include <optional>

namespace cardlink {
class TReader;
}

namespace logharvest {

// One reading of the reader's capacity: how many records it holds and its log mark.
struct CapacityReading {
    std::uint16_t count = 0;
    std::uint16_t mark = 0;

    friend bool operator==(const CapacityReading&, const CapacityReading&) = default;
};

// Any well-formed frame ends an exchange, a stray one too (a late reply to an earlier request,
// a message of the reader's own). The readers below look at the length of the frame that ended
// it before they trust the fixed positions of the frame buffer, which otherwise may still hold
// an older frame's bytes.

// The reading in the reply to a capacity request; nothing when the reply is too short to hold it.
std::optional<CapacityReading> ReadCapacity(const cardlink::TReader& reader);

// Whether the frame that ended a page request is a log page (a 270-byte long frame).
bool HoldsLogPage(const cardlink::TReader& reader);

}  // namespace logharvest
