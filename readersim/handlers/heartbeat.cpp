#include "cardlink/commands.h"
#include "handlers.h"

namespace readersim {

// The echo is the heartbeat frame itself.
ByteString HandleHeartbeat(ReaderDevice&, const Request&) {
    return cardlink::HeartbeatFrame();
}

}  // namespace readersim
