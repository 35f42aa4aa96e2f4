/*
 * Answers with a long frame whose payload the log builds for the requested word.
 */
#include "cardlink/frame.h"
#include "handlers.h"

namespace readersim {

ByteString HandleReadLogPage(ReaderDevice& device, const Request& request) {
    return cardlink::BuildLongFrame(device.Log().PagePayload(request.word));
}

}  // namespace readersim
