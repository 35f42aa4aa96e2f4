/*
 * Reads the log's capacity at the moment of the request and sends the reading back as a short
 * frame.
 */
#include "cardlink/frame.h"
#include "cardlink/logrecord.h"
#include "handlers.h"

namespace readersim {

ByteString CapacityReply(CapacityReading reading) {
    return cardlink::BuildShortFrame(cardlink::CapacityReplyPayload(reading));
}

ByteString HandleGetCapacity(ReaderDevice& device, const Request&) {
    return CapacityReply(device.Log().Capacity());
}

}  // namespace readersim
