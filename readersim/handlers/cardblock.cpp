#include <algorithm>

#include "handlers.h"

namespace readersim {

// The block travels after a 5-byte header; a short frame carrying fewer bytes leaves the rest
// of the stored block erased (FF).
ByteString HandleWriteCardBlock(ReaderDevice& device, const Request& request) {
    CardBlock block = cardlink::EmptyCardBlock();
    const std::size_t available = request.payload.size() - cardlink::kCardBlockHeaderSize;
    const auto begin = request.payload.begin() + cardlink::kCardBlockHeaderSize;
    std::copy_n(begin, std::min<std::size_t>(available, block.size()), block.begin());
    device.CardMemory()[request.word] = block;
    return AckFrame(cardlink::Command::WriteCardBlock);
}

}  // namespace readersim
