#include "handlers.h"

namespace readersim {

ByteString HandleSetOptions(ReaderDevice& device, const Request& request) {
    device.SetOptions(request.payload[3]);
    return AckFrame(request);
}

}  // namespace readersim
