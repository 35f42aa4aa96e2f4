#include "cardlink/frame.h"
#include "handlers.h"

namespace readersim {

ByteString CapacityReply(CapacityReading reading) {
    return cardlink::BuildShortFrame({0x00, 0x03, 0x00, static_cast<std::uint8_t>(reading.mark),
                                      static_cast<std::uint8_t>(reading.mark >> 8),
                                      static_cast<std::uint8_t>(reading.count),
                                      static_cast<std::uint8_t>(reading.count >> 8)});
}

ByteString HandleGetCapacity(ReaderDevice& device, const Request&) {
    return CapacityReply(device.Log().Capacity());
}

}  // namespace readersim
