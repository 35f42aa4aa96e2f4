/*
 * Clears the log up to the request's word, then acknowledges.
 */
#include "handlers.h"

namespace readersim {

ByteString HandleClearLog(ReaderDevice& device, const Request& request) {
    device.Log().ClearUpTo(request.word);
    return AckFrame(cardlink::Command::ClearLog);
}

}  // namespace readersim
