// Arbitrary card lists (any 32-bit card number, any UTF-16 name including lone surrogates, or
// no name) packed into card blocks the way the upload packs them, each block framed as the
// long write request and cut back out of the byte stream by the receive state machine. The
// bytes that come out must say exactly which card sits in which entry of which block.
#include <fuzzer/FuzzedDataProvider.h>

#include <QList>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

#include "cardlink/cardblock.h"
#include "cardlink/frame.h"
#include "cardlink/receiver.h"

using namespace cardlink;

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

struct Card {
    std::int32_t number;
    std::optional<QString> name;
};

// Bytes 0x80-0x9F of the code page that hold no character.
bool Unassigned(std::uint8_t byte) {
    return byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D;
}

void CheckName(const std::uint8_t* bytes, const std::optional<QString>& name) {
    std::size_t used = 0;
    if (name) {
        // One byte per character: a surrogate pair is one character, a lone surrogate another.
        for (const char32_t c : name->toUcs4()) {
            if (used == kCardNameSize) break;
            const std::uint8_t byte = bytes[used++];
            if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
                Require(byte == c);
            } else if (c < 0xA0) {
                Require(byte == '?');  // the C1 controls are not in the code page
            } else {
                Require(byte == '?' || (byte >= 0x80 && byte <= 0x9F && !Unassigned(byte)));
            }
        }
    }
    for (; used < kCardNameSize; ++used) Require(bytes[used] == ' ');
}

void CheckEntry(const std::uint8_t* entry, const Card& card) {
    const auto number = static_cast<std::uint32_t>(card.number) & 0xFFFFFF;
    Require(entry[0] == 0x01);
    Require(((entry[1] << 16) | (entry[2] << 8) | entry[3]) == static_cast<int>(number));
    Require(entry[4] == 0xFF && entry[5] == 0xFF);
    CheckName(entry + 6, card.name);
}

std::vector<Card> ConsumeCards(FuzzedDataProvider& input) {
    std::vector<Card> cards(input.ConsumeIntegralInRange<std::size_t>(0, 40));
    for (Card& card : cards) {
        card.number = input.ConsumeIntegral<std::int32_t>();
        if (input.ConsumeBool()) continue;
        QString name;
        for (int n = input.ConsumeIntegralInRange(0, 24); n > 0; --n) {
            name.append(QChar(input.ConsumeIntegral<char16_t>()));
        }
        card.name = name;
    }
    return cards;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::vector<Card> cards = ConsumeCards(input);
    // Block numbers past 255 and past 65535 exercise both number bytes and their wrap.
    const int firstBlock = input.ConsumeIntegralInRange(0, 70000);
    const int count = static_cast<int>(cards.size());
    const int blocks = CardBlockCount(count);
    const int emptyAtEnd = blocks * kEntriesPerBlock - count;
    Require(emptyAtEnd >= 1 && emptyAtEnd <= kEntriesPerBlock + 1);

    std::size_t next = 0;
    for (int b = 0; b < blocks; ++b) {
        CardBlock block = EmptyCardBlock();
        for (int e = 0; e < kEntriesPerBlock && next < cards.size(); ++e, ++next) {
            PlaceCardEntry(block, e, BuildCardEntry(cards[next].number, cards[next].name));
        }
        const int number = firstBlock + b;
        cardlink::ByteString payload = BlockHeader(number);
        payload.insert(payload.end(), block.begin(), block.end());
        Require(payload.size() == cardlink::kLongPayloadSize);
        const cardlink::ByteString frame = cardlink::BuildLongFrame(payload);
        Require(frame.size() == cardlink::kLongPayloadSize + 4);

        cardlink::FrameReceiver receiver;
        const auto result = receiver.Feed(frame.data(), frame.size(), true);
        Require(result.completed && result.consumed == frame.size());
        const std::uint8_t* got = receiver.Buffer();
        Require(got[0] == 0x00 && got[1] == 0x09 && got[2] == 0x01);
        Require(got[3] == (number & 0xFF) && got[4] == ((number >> 8) & 0xFF));
        for (int e = 0; e < kEntriesPerBlock; ++e) {
            const std::uint8_t* entry = got + 5 + kCardEntrySize * e;
            const std::size_t index = static_cast<std::size_t>(b * kEntriesPerBlock + e);
            if (index < cards.size()) {
                CheckEntry(entry, cards[index]);
                continue;
            }
            for (std::size_t i = 0; i < kCardEntrySize; ++i) Require(entry[i] == 0xFF);
        }
    }
    Require(next == cards.size());
    return 0;
}
