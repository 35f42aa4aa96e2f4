/*
 * Builds the frames a reader sends unasked and parses the text that names them. Each frame
 * function assembles a body, and EventFrame adds the check byte, the length byte and the start and
 * end bytes. ParseMessageSpec yields a spec that holds no time; BuildMessage takes the time
 * separately, so one spec can be sent again and again with a fresh stamp.
 */
#include "messages.h"

#include <QStringList>

#include "cardlink/frame.h"

namespace readersim {

namespace {

// The check byte must be added before the framing, so that it covers only the body. The length is
// passed in because it is not one fixed function of the body: it counts body and check byte for
// status (1 + 1), card6 (5 + 1) and card11 (10 + 1), but not for card13.
ByteString EventFrame(std::uint8_t lengthByte, ByteString body) {
    body.push_back(cardlink::ChecksumFor(body.data(), body.size()));
    ByteString frame;
    frame.reserve(body.size() + 3);
    frame.push_back(cardlink::kStartByte);
    frame.push_back(lengthByte);
    for (const std::uint8_t b : body) frame.push_back(b);
    frame.push_back(cardlink::kEndByte);
    return frame;
}

// Writes the lowest `bytes` bytes, highest first, and drops anything above them: 123456 in 3 bytes
// is 01 E2 40.
void AppendBigEndian(ByteString& out, std::uint32_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Mode byte, device time, two bytes the host does not read, card number.
ByteString TimedCardBody(std::uint32_t cardNo, std::int32_t deviceTime, std::uint8_t cardMode,
                         bool offline) {
    // The top bit says offline and the other seven carry the mode, so mode 1 offline is 0x81.
    ByteString body{static_cast<std::uint8_t>((offline ? 0x80 : 0x00) | (cardMode & 0x7F))};
    AppendBigEndian(body, static_cast<std::uint32_t>(deviceTime), 4);
    body.push_back(0x00);
    body.push_back(0x00);
    AppendBigEndian(body, cardNo, 3);
    return body;
}

bool Fail(QString* error, const QString& text) {
    if (error) *error = text;
    return false;
}

// Needs spec.form set beforehand, as card6 takes neither a mode nor "offline". A mode counts only
// directly after the card: card11:5:2:offline passes, card11:5:offline:2 fails. On failure the
// spec may be partly filled, and the caller drops it.
bool ParseCardArguments(const QStringList& parts, MessageSpec& spec, QString* error) {
    if (parts.size() < 2) return Fail(error, QStringLiteral("a card number is missing"));
    bool ok = false;
    const uint card = parts[1].toUInt(&ok);
    if (!ok || card == 0 || card > 0xFFFFFF) {
        return Fail(error, QStringLiteral("card number must be 1 to 16777215"));
    }
    spec.cardNo = card;
    for (int i = 2; i < parts.size(); ++i) {
        if (parts[i] == QLatin1String("offline") && spec.form != MessageSpec::Form::Card6) {
            spec.offline = true;
            continue;
        }
        const uint mode = parts[i].toUInt(&ok);
        if (!ok || mode > 127 || spec.form == MessageSpec::Form::Card6 || i != 2) {
            return Fail(error, QStringLiteral("unexpected '%1'").arg(parts[i]));
        }
        spec.cardMode = static_cast<std::uint8_t>(mode);
    }
    return true;
}

}  // namespace

ByteString StatusFrame(char character) {
    return EventFrame(0x02, {static_cast<std::uint8_t>(character)});
}

ByteString CardCode6Frame(std::uint32_t cardNo) {
    ByteString body{0x00, 0x00};
    AppendBigEndian(body, cardNo, 3);
    return EventFrame(0x06, body);
}

ByteString CardCode11Frame(std::uint32_t cardNo, std::int32_t deviceTime, std::uint8_t cardMode,
                           bool offline) {
    return EventFrame(0x0B, TimedCardBody(cardNo, deviceTime, cardMode, offline));
}

ByteString CardCode13Frame(std::uint32_t cardNo, std::int32_t deviceTime, std::uint8_t cardMode,
                           bool offline) {
    // These two bytes and the 10 of the timed body make 12; the check byte makes 13.
    ByteString body{0x00, 0x0D};
    const ByteString timed = TimedCardBody(cardNo, deviceTime, cardMode, offline);
    body.insert(body.end(), timed.begin(), timed.end());
    return EventFrame(0x0C, body);
}

std::optional<MessageSpec> ParseMessageSpec(const QString& text, QString* error) {
    const QStringList parts = text.split(QLatin1Char(':'));
    MessageSpec spec;
    // A split yields at least one part, so even empty text has a first part and ends as an unknown
    // message.
    const QString& form = parts[0];
    if (form == QLatin1String("status")) {
        // A colon cannot be the status character, since the split has already taken it as a
        // separator.
        if (parts.size() != 2 || parts[1].size() != 1 || parts[1][0].unicode() > 0x7F) {
            Fail(error, QStringLiteral("status takes one ASCII character, e.g. status:R"));
            return std::nullopt;
        }
        spec.form = MessageSpec::Form::Status;
        spec.status = static_cast<char>(parts[1][0].unicode());
        return spec;
    }
    if (form == QLatin1String("card6")) {
        spec.form = MessageSpec::Form::Card6;
    } else if (form == QLatin1String("card11")) {
        spec.form = MessageSpec::Form::Card11;
    } else if (form == QLatin1String("card13")) {
        spec.form = MessageSpec::Form::Card13;
    } else {
        Fail(error, QStringLiteral("unknown message '%1'").arg(form));
        return std::nullopt;
    }
    if (!ParseCardArguments(parts, spec, error)) return std::nullopt;
    return spec;
}

ByteString BuildMessage(const MessageSpec& spec, std::int32_t deviceTime) {
    switch (spec.form) {
        case MessageSpec::Form::Status:
            return StatusFrame(spec.status);
        case MessageSpec::Form::Card6:
            return CardCode6Frame(spec.cardNo);
        case MessageSpec::Form::Card11:
            return CardCode11Frame(spec.cardNo, deviceTime, spec.cardMode, spec.offline);
        case MessageSpec::Form::Card13:
            return CardCode13Frame(spec.cardNo, deviceTime, spec.cardMode, spec.offline);
    }
    return {};
}

}  // namespace readersim
