#include "handlers.h"

namespace readersim {

// A payload that names no real time leaves the clock as it was; it is still acknowledged, as
// the sender does not wait for the answer anyway.
ByteString HandleSetClock(ReaderDevice& device, const Request& request) {
    if (const auto time = ParseClockPayload(request.payload)) device.Clock().Set(*time);
    return AckFrame(cardlink::Command::SetClock);
}

}  // namespace readersim
