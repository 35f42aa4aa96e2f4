/*
 * Wraps the acknowledgement payload of a command in a short frame.
 */
#include "cardlink/frame.h"
#include "handlers.h"

namespace readersim {

ByteString AckFrame(cardlink::Command command) {
    return cardlink::BuildShortFrame(cardlink::AckPayload(command));
}

}  // namespace readersim
