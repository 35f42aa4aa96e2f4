#pragma once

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

// The short acknowledgement: 00, the command code, 00.
ByteString AckFrame(const Request& request);
// 00 03 00, the mark and the count low byte first, so that they land at frame buffer
// positions 4-5 and 6-7 of the receiving side.
ByteString CapacityReply(CapacityReading reading);

}  // namespace readersim
