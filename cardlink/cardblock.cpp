/*
 * Builds and reads the fixed-size card entries that make up a card list. A writer sizes the list
 * with CardBlockCount, starts each block from EmptyCardBlock and places the results of
 * BuildCardEntry in it, so unused places stay erased. The readers at the end take a pointer to a
 * whole stored entry and do no bounds checks.
 */
#include "cardblock.h"

#include <algorithm>
#include <stdexcept>

#include "commands.h"
#include "windows1252.h"

namespace cardlink {

namespace {
constexpr std::uint8_t kSpace = 0x20;
}  // namespace

CardName CardNameBytes(const std::optional<QString>& name) {
    CardName bytes;
    // Filled first, so that a short or missing name is already padded.
    bytes.fill(kSpace);
    if (!name) return bytes;
    // One byte per character, so the cut at 16 bytes never splits a character.
    const QByteArray encoded = ToWindows1252(*name);
    const auto count =
        std::min<std::size_t>(static_cast<std::size_t>(encoded.size()), bytes.size());
    std::copy_n(encoded.constData(), count, bytes.begin());
    return bytes;
}

CardEntry BuildCardEntry(std::int32_t cardNo, const std::optional<QString>& name) {
    // Unsigned, so the shifts are plain; bits above the low 24 are dropped. Card 4006078 is stored
    // as 3D 20 BE.
    const auto number = static_cast<std::uint32_t>(cardNo);
    CardEntry entry{};
    entry[0] = kCardEntryInUse;
    entry[kCardNumberOffset] = static_cast<std::uint8_t>(number >> 16);
    entry[kCardNumberOffset + 1] = static_cast<std::uint8_t>(number >> 8);
    entry[kCardNumberOffset + 2] = static_cast<std::uint8_t>(number);
    std::fill(entry.begin() + kCardNumberOffset + 3, entry.begin() + kCardNameOffset, kErasedByte);
    const CardName nameBytes = CardNameBytes(name);
    std::copy(nameBytes.begin(), nameBytes.end(), entry.begin() + kCardNameOffset);
    return entry;
}

int CardBlockCount(int cardCount) {
    // For 10 cards the formula below gives 11 / 12 + 1 = 1 block, for 11 cards 12 / 12 + 1 = 2,
    // and an empty list still takes 1.
    if (cardCount < 0) throw std::invalid_argument("a card count cannot be negative");
    // In 64 bits, so that the largest count does not overflow on its way.
    return static_cast<int>((static_cast<std::int64_t>(cardCount) + 1) / kEntriesPerBlock + 1);
}

CardBlock EmptyCardBlock() {
    CardBlock block;
    block.fill(kErasedByte);
    return block;
}

void PlaceCardEntry(CardBlock& block, int index, const CardEntry& entry) {
    if (index < 0 || index >= kEntriesPerBlock) {
        throw std::out_of_range("a card block holds entries 0 to 11");
    }
    // Index 11 starts at byte 242 and ends exactly at the block's 264.
    std::copy(entry.begin(), entry.end(),
              block.begin() + static_cast<std::ptrdiff_t>(kCardEntrySize) * index);
}

ByteString BlockHeader(int blockNumber) {
    // Only the low 16 bits travel, as the two number bytes of the request.
    return CardBlockHeader(static_cast<std::uint16_t>(blockNumber & 0xFFFF));
}

bool CardEntryInUse(const std::uint8_t* entry) {
    return entry[0] == kCardEntryInUse;
}

bool CardEntryErased(const std::uint8_t* entry) {
    // All 22 bytes must match, so an entry can be neither in use nor erased.
    return std::all_of(entry, entry + kCardEntrySize,
                       [](std::uint8_t b) { return b == kErasedByte; });
}

std::uint32_t CardEntryNumber(const std::uint8_t* entry) {
    const std::uint8_t* number = entry + kCardNumberOffset;
    return static_cast<std::uint32_t>(number[0] << 16 | number[1] << 8 | number[2]);
}

QString CardEntryName(const std::uint8_t* entry) {
    return FromWindows1252(entry + kCardNameOffset, kCardNameSize);
}

}  // namespace cardlink
