/*
 * Judges a reply by its frame length alone: a capacity reply may be longer than its minimum, while
 * a log page must match its length exactly.
 */
#include "replycheck.h"

#include "cardlink/logrecord.h"
#include "cardlink/treader.h"

namespace logharvest {

std::optional<CapacityReading> ReadCapacity(const cardlink::TReader& reader) {
    if (reader.FrameLength() < cardlink::kCapacityReplyMinLength) return std::nullopt;
    return CapacityReading{reader.ReplyWord(cardlink::kCapacityCountOffset),
                           reader.ReplyWord(cardlink::kCapacityMarkOffset)};
}

bool HoldsLogPage(const cardlink::TReader& reader) {
    return reader.FrameLength() == cardlink::kPageReplyLength;
}

}  // namespace logharvest
