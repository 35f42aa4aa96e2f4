/*
 * Stores reader events oldest first under consecutive sequence numbers and renders them as
 * capacity readings and log pages. Appending adds at the back and clearing removes only from the
 * front, so a record's position is its sequence minus that of the front record. Page numbers count
 * from the current front, so clearing shifts what each page holds.
 */
#include "eventlog.h"

#include <algorithm>

#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "cardlink/logrecord.h"

namespace readersim {

namespace {
constexpr std::uint32_t kMarkModulus = 0x10000;
constexpr std::uint8_t kKindMask = 0x03;
}  // namespace

void EventLog::Append(std::uint8_t kindBits, std::uint32_t cardNo, std::int32_t deviceTime) {
    entries_.push_back({nextSequence_++, static_cast<std::uint8_t>(kindBits & kKindMask),
                        cardNo & 0xFFFFFF, deviceTime});
}

CapacityReading EventLog::Capacity() const {
    return {.count = static_cast<std::uint16_t>(std::min(entries_.size(), kMaxReportedCount)),
            .mark = static_cast<std::uint16_t>(nextSequence_ % kMarkModulus)};
}

std::size_t EventLog::ClearUpTo(std::uint16_t mark) {
    const std::uint32_t oldest = entries_.empty() ? nextSequence_ : entries_.front().sequence;
    // Adding the modulus first keeps the unsigned subtraction from going below zero. With the
    // oldest record at 65530 and mark 4, the distance is 10, across the 16-bit wrap.
    std::size_t distance = (mark + kMarkModulus - oldest % kMarkModulus) % kMarkModulus;
    if (distance > entries_.size()) return 0;
    while (distance + kMarkModulus <= entries_.size()) distance += kMarkModulus;
    // With 70000 records from sequence 0 and mark 4464, the loop has raised the distance from 4464
    // to 70000, so the whole log goes.
    entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(distance));
    return distance;
}

ByteString EventLog::PagePayload(std::uint16_t page) const {
    // The header, which the host does not read, repeats the request: 00 0A 00 and the page.
    ByteString payload = cardlink::ReadLogPagePayload(page);
    payload.resize(cardlink::kLongPayloadSize, 0xFF);
    const std::size_t first = static_cast<std::size_t>(page) * cardlink::kSlotsPerPage;
    for (int slot = 0; slot < cardlink::kSlotsPerPage; ++slot) {
        std::uint8_t* out = payload.data() + cardlink::SlotOffset(slot);
        const std::size_t index = first + static_cast<std::size_t>(slot);
        if (index >= entries_.size()) {
            // Erased memory reads as FF, but FF carries slot index 31; the filler's index is
            // always one off the slot's own.
            out[0] = static_cast<std::uint8_t>(0xE0 | ((slot + 1) & 0x1F));
            // The slot's other bytes stay FF from the resize.
            continue;
        }
        const LogEntry& e = entries_[index];
        const auto record = cardlink::EncodeLogRecord(e.kindBits, slot, e.cardNo, e.deviceTime);
        std::copy(record.begin(), record.end(), out);
    }
    return payload;
}

}  // namespace readersim
