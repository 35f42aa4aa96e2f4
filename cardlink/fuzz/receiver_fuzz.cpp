// Arbitrary byte streams, cut into arbitrary reads, through the receive state machine with the
// mode switching between frames as exchanges begin and end. Every completed frame goes on to
// the readers that the programs apply to it: the event decoding in event mode, the capacity and
// page readers in packet mode. A completed frame that breaks the framing rules traps.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <variant>

#include "cardlink/events.h"
#include "cardlink/logrecord.h"
#include "cardlink/receiver.h"

using namespace cardlink;

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

void CheckCompletedFrame(const FrameReceiver& r, bool packetMode) {
    const int length = r.Length();
    const std::uint8_t* buf = r.Buffer();
    std::uint8_t sum = 0;
    if (packetMode) {
        Require(length == kPageReplyLength || (length >= 2 && length <= 127));
        // A short reply sums to 0 with its length byte (stored at 0); a long one by itself.
        for (int i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + buf[i]);
        Require(sum == 0);
        if (length >= kCapacityReplyMinLength) {
            (void)ReplyWord(buf, kCapacityCountOffset);
            (void)ReplyWord(buf, kCapacityMarkOffset);
        }
        if (length == kPageReplyLength) {
            TLogRecord rec;
            for (int slot = 0; slot < kSlotsPerPage; ++slot) {
                if (SlotValid(buf, slot) && DecodeSlot(buf, slot, rec)) {
                    Require(rec.CardNo >= 0 && rec.CardNo <= 0xFFFFFF);
                    Require(rec.Mode >= 0 && rec.Mode <= 2);
                    Require(rec.RecTime > 0);
                }
            }
        }
        return;
    }
    Require(length == 2 || length == 4 || length == 6 || length == 11 || length == 13);
    const DeviceMessage message = DecodeDeviceMessage(buf, length);
    if (const auto* card = std::get_if<CardCodeMessage>(&message)) {
        Require(card->code > 0 && card->code <= 0xFFFFFF);
        Require(card->stampIsNow || card->stamp >= 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    FrameReceiver receiver;
    // The connection drops the rest of a read after a completed frame; a device keeps going.
    const bool keepRest = input.ConsumeBool();
    bool packetMode = input.ConsumeBool();
    while (input.remaining_bytes() > 0) {
        const auto readSize = input.ConsumeIntegralInRange<std::size_t>(1, 600);
        const auto chunk = input.ConsumeBytes<std::uint8_t>(readSize);
        std::size_t offset = 0;
        while (offset < chunk.size()) {
            const auto result =
                receiver.Feed(chunk.data() + offset, chunk.size() - offset, packetMode);
            Require(result.consumed > 0 && result.consumed <= chunk.size() - offset);
            offset += result.consumed;
            if (!result.completed) break;
            CheckCompletedFrame(receiver, packetMode);
            receiver.Reset();
            packetMode = input.ConsumeBool();
            if (!keepRest) break;
        }
        if (input.ConsumeBool()) receiver.Reset();  // a request was sent meanwhile
    }
    return 0;
}
