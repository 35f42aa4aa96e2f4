/*
 * Hands the fourth payload byte to the reader as its options, then acknowledges.
 */
#include "handlers.h"

namespace readersim {

ByteString HandleSetOptions(ReaderDevice& device, const Request& request) {
    device.SetOptions(request.payload[3]);
    return AckFrame(cardlink::Command::SetOptions);
}

}  // namespace readersim
