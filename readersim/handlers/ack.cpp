#include "cardlink/frame.h"
#include "handlers.h"

namespace readersim {

ByteString AckFrame(const Request& request) {
    const std::uint8_t code = request.payload.size() >= 2 ? request.payload[1] : 0x00;
    return cardlink::BuildShortFrame({0x00, code, 0x00});
}

}  // namespace readersim
