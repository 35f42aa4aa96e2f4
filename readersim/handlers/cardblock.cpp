#include <algorithm>

#include "handlers.h"

namespace readersim {

namespace {
constexpr std::size_t kCardBlockHeaderSize = 5;
}

// The block travels after a 5-byte header; a short frame carrying fewer bytes leaves the rest
// of the stored block erased (FF).
ByteString HandleWriteCardBlock(ReaderDevice& device, const Request& request) {
    CardBlock block;
    block.fill(0xFF);
    const std::size_t available = request.payload.size() - kCardBlockHeaderSize;
    const auto begin = request.payload.begin() + kCardBlockHeaderSize;
    std::copy_n(begin, std::min<std::size_t>(available, block.size()), block.begin());
    device.CardMemory()[request.word] = block;
    return AckFrame(request);
}

}  // namespace readersim
