// The card entries and blocks that CardLoader writes, and the code page of the names they carry.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <climits>
#include <iterator>
#include <optional>

#include "cardlink/cardblock.h"
#include "cardlink/tests/hex.h"
#include "cardlink/windows1252.h"

namespace {

using cardlink::BuildCardEntry;
using cardlink::ByteString;
using cardlink::CardNameBytes;

template <typename Array>
ByteString AsBytes(const Array& bytes) {
    return ByteString(bytes.begin(), bytes.end());
}

// QByteArray holds plain char, so 0xE9 may be negative there; converting it to the unsigned
// element gives the same byte back.
ByteString AsBytes(const QByteArray& bytes) {
    return ByteString(bytes.begin(), bytes.end());
}

// --- Windows-1252

struct EncodingCase {
    const char* what;
    QString text;
    const char* bytes;
};

// Each 3F is the question mark written for a character the code page lacks. Ł is U+0141, so merely
// cutting it to its low byte would give 41, an A; U+20AD is the neighbour of the euro sign U+20AC.
// In the row of lone surrogates the low half comes first, so the two do not pair and count as two
// characters.
const EncodingCase kEncodings[] = {
    {"ascii and controls", QStringLiteral("A z\t~"), "41 20 7A 09 7E"},
    {"Latin-1 letters", QStringLiteral("éÅßÿ"), "E9 C5 DF FF"},
    {"no-break space and inverted question mark", QStringLiteral("\u00A0\u00BF"), "A0 BF"},
    // Characters that Windows-1252 places in 0x80-0x9F.
    {"euro, quotes and dashes", QStringLiteral("€‚„‘’“”–—"), "80 82 84 91 92 93 94 96 97"},
    {"letters of 0x80-0x9F", QStringLiteral("ƒŠŒŽšœžŸ"), "83 8A 8C 8E 9A 9C 9E 9F"},
    {"signs of 0x80-0x9F", QStringLiteral("…†‡ˆ‰‹•˜™›"), "85 86 87 88 89 8B 95 98 99 9B"},
    // The C1 controls have no place in Windows-1252, holes included.
    {"C1 controls", QStringLiteral("\u0080\u0081\u008D\u009F"), "3F 3F 3F 3F"},
    {"outside the code page", QStringLiteral("ŁĀ中\u20AD"), "3F 3F 3F 3F"},
    {"a pair of surrogates is one character", QStringLiteral("a\U0001F600b"), "61 3F 62"},
    {"lone surrogates", QString(QChar(0xDC00)) + QChar(0xD800) + QChar(u'x'), "3F 3F 78"},
    {"empty", QString(), ""},
};

TEST(Windows1252, EncodesOneBytePerCharacter) {
    for (const EncodingCase& c : kEncodings) {
        SCOPED_TRACE(c.what);
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, testhex::Bytes(c.bytes),
                            AsBytes(cardlink::ToWindows1252(c.text)));
    }
}

// The reader's side reads stored names back: every byte is one character, the five bytes the
// code page leaves empty read as U+FFFD, and every other character encodes back to its byte.
TEST(Windows1252, DecodesEveryByteAsTheCharacterThatEncodesToIt) {
    const std::uint8_t holes[] = {0x81, 0x8D, 0x8F, 0x90, 0x9D};
    // An int, because a byte counter would wrap from 255 to 0 and never end the loop.
    for (int value = 0; value < 256; ++value) {
        SCOPED_TRACE(value);
        const auto byte = static_cast<std::uint8_t>(value);
        const QString text = cardlink::FromWindows1252(&byte, 1);
        ASSERT_EQ(text.size(), 1);
        if (std::find(std::begin(holes), std::end(holes), byte) != std::end(holes)) {
            // Five bytes share this one character, so they cannot all encode back to themselves
            // and skip the round trip.
            EXPECT_EQ(text[0], QChar(QChar::ReplacementCharacter));
            continue;
        }
        EXPECT_EQ(AsBytes(cardlink::ToWindows1252(text)), ByteString{byte});
    }
    // The loop would also pass if encoder and decoder shared the same mistake; this name pins
    // single characters, such as EB for ë, 8C for Œ and 80 for €.
    const ByteString name = testhex::Bytes("5A 6F EB 20 8C 80 9F");
    EXPECT_EQ(cardlink::FromWindows1252(name.data(), name.size()), QStringLiteral("Zoë Œ€Ÿ"));
}

// --- card entries

struct NameCase {
    const char* what;
    // No value and an empty string are separate inputs that must both give sixteen spaces.
    std::optional<QString> name;
    const char* bytes;
};

// Short names are filled up with 20. The last row has 17 UTF-16 units but 16 characters, since the
// emoji takes two units; cutting by units would lose the final exclamation mark.
const NameCase kNames[] = {
    {"three letters", QStringLiteral("Ann"), "41 6E 6E 20 20 20 20 20 20 20 20 20 20 20 20 20"},
    {"twenty letters are cut to sixteen", QStringLiteral("ABCDEFGHIJKLMNOPQRST"),
     "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50"},
    {"exactly sixteen", QStringLiteral("0123456789abcdef"),
     "30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"},
    {"no name", std::nullopt, "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20"},
    {"empty name", QString(), "20 20 20 20 20 20 20 20 20 20 20 20 20 20 20 20"},
    {"accented letters take one byte each", QStringLiteral("Zoë Œrsted"),
     "5A 6F EB 20 8C 72 73 74 65 64 20 20 20 20 20 20"},
    // Sixteen characters, two of them outside the code page (one a surrogate pair): the
    // cut counts characters, not UTF-16 units.
    {"characters outside the code page", QStringLiteral("Łukasz \U0001F600 Nowak!!"),
     "3F 75 6B 61 73 7A 20 3F 20 4E 6F 77 61 6B 21 21"},
};

TEST(CardName, PadsWithSpacesAndCutsAtSixteenBytes) {
    for (const NameCase& c : kNames) {
        SCOPED_TRACE(c.what);
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, testhex::Bytes(c.bytes),
                            AsBytes(CardNameBytes(c.name)));
    }
}

// Numbers that differ only above bit 23 give the same three bytes: (1 << 24) + 5 is 0x1000005 and
// travels as 5, and both INT32_MAX and -1 give FF FF FF.
struct NumberCase {
    std::int32_t cardNo;
    const char* bytes;
};

// Only the low 24 bits travel, big-endian.
const NumberCase kNumbers[] = {
    {1, "00 00 01"},          {0x123456, "12 34 56"},  {(1 << 24) + 5, "00 00 05"},
    {0x7F654321, "65 43 21"}, {INT32_MAX, "FF FF FF"}, {-1, "FF FF FF"},
    {INT32_MIN, "00 00 00"},  {0, "00 00 00"},
};

TEST(CardEntry, HoldsMarkerLow24BitsBigEndianFillerAndName) {
    for (const NumberCase& c : kNumbers) {
        SCOPED_TRACE(c.cardNo);
        // An entry is 22 bytes: 01 at position 0, the number at 1 to 3, FF FF at 4 and 5, the name
        // at 6 to 21. Bob takes three of the sixteen name bytes and thirteen spaces fill the rest.
        const ByteString expected = testhex::Bytes(std::string("01 ") + c.bytes +
                                                   " FF FF 42 6F 62 20 20 20 20 20 20 20 20 "
                                                   "20 20 20 20 20");
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, expected,
                            AsBytes(BuildCardEntry(c.cardNo, QStringLiteral("Bob"))));
    }
}

TEST(CardEntry, ReadsBackAsTheReaderSeesIt) {
    const struct {
        std::int32_t cardNo;
        std::optional<QString> name;
        // Unsigned, since the sign does not survive the 24 bits: -1 reads back as 0xFFFFFF,
        // 16777215.
        std::uint32_t number;
        // Padding spaces are part of the name read back; nothing trims them.
        const char* text;
    } rows[] = {
        {123456, QStringLiteral("Zoë Œrsted"), 123456, "Zoë Œrsted      "},
        {(1 << 24) + 5, std::nullopt, 5, "                "},
        {-1, QStringLiteral("ABCDEFGHIJKLMNOPQRST"), 0xFFFFFF, "ABCDEFGHIJKLMNOP"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.cardNo);
        const cardlink::CardEntry entry = BuildCardEntry(row.cardNo, row.name);
        EXPECT_TRUE(cardlink::CardEntryInUse(entry.data()));
        EXPECT_FALSE(cardlink::CardEntryErased(entry.data()));
        EXPECT_EQ(cardlink::CardEntryNumber(entry.data()), row.number);
        EXPECT_EQ(cardlink::CardEntryName(entry.data()), QString::fromUtf8(row.text));
    }
    const cardlink::CardBlock empty = cardlink::EmptyCardBlock();
    EXPECT_FALSE(cardlink::CardEntryInUse(empty.data()));
    EXPECT_TRUE(cardlink::CardEntryErased(empty.data()));
}

// --- blocks

TEST(CardBlock, CountLeavesRoomForAnEmptyEntryAfterTheLastCard) {
    // A block holds twelve entries, and the count steps up at 11, 23 and 35 cards: ten cards leave
    // two entries free in one block, while eleven already need a second block.
    const std::pair<int, int> counts[] = {{0, 1},  {1, 1},  {10, 1}, {11, 2}, {12, 2}, {13, 2},
                                          {22, 2}, {23, 3}, {24, 3}, {25, 3}, {35, 4}, {36, 4}};
    for (const auto& [cards, blocks] : counts) {
        EXPECT_EQ(cardlink::CardBlockCount(cards), blocks) << cards << " cards";
    }
    // INT_MAX / 12 is 178956970, so 178956971 blocks are expected. Adding to the card count in int
    // before dividing would overflow here.
    EXPECT_EQ(cardlink::CardBlockCount(INT_MAX), INT_MAX / 12 + 1);
    EXPECT_THROW(cardlink::CardBlockCount(-1), std::invalid_argument);
}

TEST(CardBlock, EntriesGoToTheirOwnTwentyTwoBytes) {
    cardlink::CardBlock block = cardlink::EmptyCardBlock();
    EXPECT_EQ(AsBytes(block), ByteString(264, 0xFF));

    const cardlink::CardEntry first = BuildCardEntry(7, QStringLiteral("First"));
    const cardlink::CardEntry last = BuildCardEntry(9, std::nullopt);
    // The first and last slots are filled, at offsets 0 and 242 of the 264 bytes, so a wrong
    // stride shows. The 220 bytes between are ten untouched entries and must stay FF.
    cardlink::PlaceCardEntry(block, 0, first);
    cardlink::PlaceCardEntry(block, 11, last);

    ByteString expected = AsBytes(first);
    expected.insert(expected.end(), 220, 0xFF);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_PRED_FORMAT2(testhex::BytesEqual, expected, AsBytes(block));
    // 12 and -1 lie just outside the slots 0 to 11, and both must throw instead of writing past
    // the block.
    EXPECT_THROW(cardlink::PlaceCardEntry(block, 12, first), std::out_of_range);
    EXPECT_THROW(cardlink::PlaceCardEntry(block, -1, first), std::out_of_range);
}

TEST(CardBlock, HeaderCarriesTheBlockNumberLowByteFirst) {
    // The number follows three fixed bytes: 258 is 0x0102 and travels as 02 01, the reverse of the
    // order used for card numbers. 65535 is the largest value two bytes can hold.
    const std::pair<int, const char*> headers[] = {
        {0, "00 09 01 00 00"},   {1, "00 09 01 01 00"},   {255, "00 09 01 FF 00"},
        {256, "00 09 01 00 01"}, {258, "00 09 01 02 01"}, {65535, "00 09 01 FF FF"},
    };
    for (const auto& [number, bytes] : headers) {
        SCOPED_TRACE(number);
        EXPECT_PRED_FORMAT2(testhex::BytesEqual, testhex::Bytes(bytes),
                            cardlink::BlockHeader(number));
    }
}

}  // namespace
