#pragma once

#include <cstdint>
#include <span>

#include "bytes.h"

namespace cardlink {

// How an exchange ended, as its sender receives it: the frame that answered it, or no frame,
// because its time ran out or because the connection was lost meanwhile (told when the time
// runs out, as a reader that closed its side shows as a missing reply).
class Reply {
  public:
    enum class Kind { Frame, TimedOut, ConnectionLost };

    static Reply Frame(const std::uint8_t* bytes, int length) {
        Reply reply(Kind::Frame);
        reply.bytes_.assign(bytes, bytes + (length > 0 ? length : 0));
        return reply;
    }
    static Reply TimedOut() { return Reply(Kind::TimedOut); }
    static Reply ConnectionLost() { return Reply(Kind::ConnectionLost); }

    Kind GetKind() const { return kind_; }
    bool Answered() const { return kind_ == Kind::Frame; }
    // The frame's stored bytes, at the positions a frame buffer holds them: a short reply
    // begins with its length byte, a long one with its payload. Empty without a frame.
    std::span<const std::uint8_t> Bytes() const { return bytes_; }

  private:
    explicit Reply(Kind kind) : kind_(kind) {}

    Kind kind_;
    ByteString bytes_;
};

}  // namespace cardlink
