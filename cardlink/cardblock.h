#pragma once

#include <QString>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "bytes.h"

namespace cardlink {

// A card list travels in blocks of 12 entries of 22 bytes. An entry in use holds 01, the low
// 24 bits of the card number big-endian, FF FF and 16 name bytes; an empty one is all FF.
inline constexpr std::size_t kCardNameSize = 16;
inline constexpr std::size_t kCardEntrySize = 22;
inline constexpr int kEntriesPerBlock = 12;
inline constexpr std::size_t kCardBlockSize = kCardEntrySize * kEntriesPerBlock;  // 264
inline constexpr std::uint8_t kCardEntryInUse = 0x01;
inline constexpr std::uint8_t kErasedByte = 0xFF;
inline constexpr std::size_t kCardNumberOffset = 1;
inline constexpr std::size_t kCardNameOffset = 6;
// The header in front of a block in the write request (see CardBlockHeader).
inline constexpr std::size_t kCardBlockHeaderSize = 5;

using CardName = std::array<std::uint8_t, kCardNameSize>;
using CardEntry = std::array<std::uint8_t, kCardEntrySize>;
using CardBlock = std::array<std::uint8_t, kCardBlockSize>;

// The 16 name bytes of a card: the name in Windows-1252, padded with spaces and cut to 16
// bytes. No name (a Null or unreadable NAME) gives 16 spaces.
CardName CardNameBytes(const std::optional<QString>& name);

// One card as the reader stores it: 01, the low 24 bits of the card number big-endian,
// FF FF, the name bytes.
CardEntry BuildCardEntry(std::int32_t cardNo, const std::optional<QString>& name);

// How many blocks a list of `cardCount` cards takes. The list written always ends with at least
// one empty entry, so a count of 11 modulo 12 takes a block more than the cards fill.
int CardBlockCount(int cardCount);

// A block whose 12 entries are all empty (every byte FF).
CardBlock EmptyCardBlock();

// Writes `entry` as entry `index` (0..11) of the block.
void PlaceCardEntry(CardBlock& block, int index, const CardEntry& entry);

// The five bytes in front of block `blockNumber` in the write request: 00 09 01, then the
// block number's low and high byte.
ByteString BlockHeader(int blockNumber);

// Reading a stored entry (the 22 bytes at `entry`), as the reader's side does.
bool CardEntryInUse(const std::uint8_t* entry);
bool CardEntryErased(const std::uint8_t* entry);
std::uint32_t CardEntryNumber(const std::uint8_t* entry);
QString CardEntryName(const std::uint8_t* entry);

}  // namespace cardlink
