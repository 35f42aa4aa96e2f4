#pragma once

#include "cardlink/commands.h"
#include "readersim/eventlog.h"
#include "readersim/readerdevice.h"
#include "readersim/request.h"

namespace readersim {

// One function per command: carries the request out on the reader and returns the reply frame.
ByteString HandleLock(ReaderDevice& device, const Request& request);
ByteString HandleSetClock(ReaderDevice& device, const Request& request);
ByteString HandleGetCapacity(ReaderDevice& device, const Request& request);
ByteString HandleClearLog(ReaderDevice& device, const Request& request);
ByteString HandleSetOptions(ReaderDevice& device, const Request& request);
ByteString HandleWriteCardBlock(ReaderDevice& device, const Request& request);
ByteString HandleReadLogPage(ReaderDevice& device, const Request& request);
ByteString HandleHeartbeat(ReaderDevice& device, const Request& request);

// The short acknowledgement of a command.
ByteString AckFrame(cardlink::Command command);
// The capacity reply frame for a reading.
ByteString CapacityReply(CapacityReading reading);

}  // namespace readersim
