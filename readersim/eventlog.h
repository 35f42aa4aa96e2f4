#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include "cardlink/bytes.h"
#include "cardlink/logrecord.h"

namespace readersim {

using cardlink::ByteString;
using cardlink::CapacityReading;

// One stored event as the reader keeps it: the entry kind (the two mode bits), the card number
// and the device time, which need not decode (a reader with a bad clock stores such times).
struct LogEntry {
    std::uint32_t sequence = 0;  // counts every record the reader ever stored
    std::uint8_t kindBits = 0;
    std::uint32_t cardNo = 0;
    std::int32_t deviceTime = 0;
};

// The reader's event log. Every record gets the next sequence number; the log mark is the
// sequence number of the next record to be stored, kept to 16 bits. Clearing up to a mark
// therefore removes exactly the records that were stored when that mark was read, and keeps
// any that arrived after it.
class EventLog {
  public:
    // The record count travels as a 16-bit number: a longer log reports this many.
    static constexpr std::size_t kMaxReportedCount = 0xFFFF;

    void Append(std::uint8_t kindBits, std::uint32_t cardNo, std::int32_t deviceTime);

    std::size_t Size() const { return entries_.size(); }
    const std::deque<LogEntry>& Entries() const { return entries_; }
    CapacityReading Capacity() const;

    // Removes the records stored before `mark` and returns how many went. The distance from the
    // oldest record to the mark is known only modulo 65536; the largest distance that fits in
    // the log is taken, which is right unless 65536 or more records arrived since the mark was
    // read. A mark that no stored record reaches (a stale or made-up one) removes nothing.
    std::size_t ClearUpTo(std::uint16_t mark);

    // The 269 payload bytes of the reply to a page request: a 5-byte header, then records
    // 33p to 33p+32 in slots 0 to 32. Slots past the end of the log hold filler that fails the
    // slot check.
    ByteString PagePayload(std::uint16_t page) const;

  private:
    std::deque<LogEntry> entries_;
    std::uint32_t nextSequence_ = 0;
};

}  // namespace readersim
