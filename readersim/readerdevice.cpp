/*
 * Routes a decoded request to the handler for its kind. Each handler is given the device itself,
 * so it can reach the log, clock and card memory through the accessors.
 */
#include "readerdevice.h"

#include "handlers/handlers.h"

namespace readersim {

ReaderDevice::ReaderDevice(DeviceClock clock) : clock_(std::move(clock)) {}

ByteString ReaderDevice::Handle(const Request& request) {
    switch (request.kind) {
        // Both kinds share one handler, which gets the whole request and can tell them apart by
        // its kind.
        case RequestKind::Lock:
        case RequestKind::Unlock:
            return HandleLock(*this, request);
        case RequestKind::SetClock:
            return HandleSetClock(*this, request);
        case RequestKind::GetCapacity:
            return HandleGetCapacity(*this, request);
        case RequestKind::ClearLog:
            return HandleClearLog(*this, request);
        case RequestKind::SetOptions:
            return HandleSetOptions(*this, request);
        case RequestKind::WriteCardBlock:
            return HandleWriteCardBlock(*this, request);
        case RequestKind::ReadLogPage:
            return HandleReadLogPage(*this, request);
        case RequestKind::Heartbeat:
            return HandleHeartbeat(*this, request);
        // Listed instead of a default label, so a compiler can warn about a kind without a case.
        case RequestKind::Unknown:
            break;
    }
    return {};
}

}  // namespace readersim
