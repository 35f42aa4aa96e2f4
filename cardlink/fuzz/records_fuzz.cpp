// The readers of stored replies and records over arbitrary frame buffers: capacity words, the
// slot check, record and device-time decoding, and the clock payload round trip.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>

#include "cardlink/devicetime.h"
#include "cardlink/frame.h"
#include "cardlink/logrecord.h"

using namespace cardlink;

namespace {
void Require(bool condition) {
    if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    std::array<std::uint8_t, kFrameBufferSize> buffer{};
    const auto bytes = input.ConsumeBytes<std::uint8_t>(kPageReplyLength);
    std::copy(bytes.begin(), bytes.end(), buffer.begin());

    (void)ReplyWord(buffer.data(), kCapacityMarkOffset);
    (void)ReplyWord(buffer.data(), kCapacityCountOffset);
    for (int slot = 0; slot < kSlotsPerPage; ++slot) {
        TLogRecord rec;
        rec.Mode = 7;
        const bool valid = DecodeSlot(buffer.data(), slot, rec);
        Require(rec.CardNo >= 0 && rec.CardNo <= 0xFFFFFF);
        Require(valid ? (rec.RecTime > 0 && rec.Mode <= 2) : (rec.RecTime == 0 && rec.Mode == 7));
        (void)SlotValid(buffer.data(), slot);
    }

    // Every valid device time names a real second that encodes back to the same value.
    const auto value = input.ConsumeIntegral<std::int32_t>();
    const TDateTime decoded = DecodeDeviceTime(value);
    if (decoded != 0) {
        Require(EncodeDeviceTime(DecodeDateTime(decoded)) == value);
        const ByteString payload = BuildClockPayload(decoded);
        Require(payload.size() == 9 && payload[0] == 0x00 && payload[1] == 0x02);
        Require(payload[5] >= 1 && payload[5] <= 7);
        Require(FromBcd(payload[2]) < 60 && FromBcd(payload[3]) < 60 && FromBcd(payload[4]) < 24);
    }
    return 0;
}
