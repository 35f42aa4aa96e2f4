#pragma once

#include <QString>
#include <cstdint>
#include <optional>

#include "cardlink/bytes.h"

namespace readersim {

using cardlink::ByteString;

// The reader's own messages. Except for the heartbeat echo, their check byte balances the body
// alone, and the length byte of the 13-byte form says 12.
ByteString StatusFrame(char character);
ByteString CardCode6Frame(std::uint32_t cardNo);
ByteString CardCode11Frame(std::uint32_t cardNo, std::int32_t deviceTime, std::uint8_t cardMode,
                           bool offline);
ByteString CardCode13Frame(std::uint32_t cardNo, std::int32_t deviceTime, std::uint8_t cardMode,
                           bool offline);

// A message named on the command line or by a test:
//   status:X                      a status frame with character X (P, p, R, C, 0, 1, 2, B, G ...)
//   card6:CARD                    the 6-byte card code
//   card11:CARD[:MODE][:offline]  the 11-byte form, stamped with the reader's clock; MODE 0-127,
//   card13:CARD[:MODE][:offline]  default 1
struct MessageSpec {
    enum class Form { Status, Card6, Card11, Card13 };
    Form form = Form::Status;
    char status = 'G';
    std::uint32_t cardNo = 0;
    std::uint8_t cardMode = 1;
    bool offline = false;
};

std::optional<MessageSpec> ParseMessageSpec(const QString& text, QString* error);
// The frame for a spec; `deviceTime` stamps the timed forms.
ByteString BuildMessage(const MessageSpec& spec, std::int32_t deviceTime);

}  // namespace readersim
