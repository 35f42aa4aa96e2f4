#include "handlers.h"

namespace readersim {

// Lock and unlock share a command code; the third payload byte says which.
ByteString HandleLock(ReaderDevice& device, const Request& request) {
    device.SetLocked(request.kind == RequestKind::Lock);
    return AckFrame(cardlink::Command::Lock);
}

}  // namespace readersim
