// The reader link's handling of one log page: cutting the 273-byte reply out of the byte
// stream, and checking and decoding its 33 slots.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "cardlink/devicetime.h"
#include "cardlink/frame.h"
#include "cardlink/logrecord.h"
#include "cardlink/receiver.h"

namespace {

// A page reply as a reader sends it: the page header, then 33 stored records.
cardlink::ByteString FullPageFrame() {
    // Bytes that neither the header nor a slot sets below stay 0xFF.
    cardlink::ByteString payload(cardlink::kLongPayloadSize, 0xFF);
    payload[0] = 0x00;
    payload[1] = 0x0A;
    payload[2] = 0x00;
    payload[3] = 0x07;
    payload[4] = 0x00;
    const std::int32_t stamp = cardlink::EncodeDeviceTime({2024, 3, 14, 9, 26, 53, 0});
    for (int slot = 0; slot < cardlink::kSlotsPerPage; ++slot) {
        // Each slot gets its own card number and stamp, 100000 in slot 0 up to 100032 in slot 32,
        // so no two records are alike.
        const auto record = cardlink::EncodeLogRecord(0x40, slot, 100'000u + slot, stamp + slot);
        for (int i = 0; i < cardlink::kLogRecordSize; ++i) {
            payload[cardlink::SlotOffset(slot) + i] = record[i];
        }
    }
    return cardlink::BuildLongFrame(payload);
}

// One receiver takes the same frame again and again, so each pass also relies on the receiver
// being ready for a new frame after a completed one.
void BM_ReceiveLogPage(benchmark::State& state) {
    const cardlink::ByteString frame = FullPageFrame();
    cardlink::FrameReceiver receiver;
    for (auto _ : state) {
        const auto result = receiver.Feed(frame.data(), frame.size(), true);
        // A single Feed holds the whole frame and must complete it; otherwise the figure would
        // time a partial receipt.
        if (!result.completed) {
            state.SkipWithError("the page did not complete a frame");
            return;
        }
        benchmark::DoNotOptimize(receiver.Buffer());
    }
    // Counts the whole frame, not just its payload, so the rate is that of bytes on the wire.
    state.SetBytesProcessed(static_cast<std::int64_t>(frame.size() * state.iterations()));
}
BENCHMARK(BM_ReceiveLogPage);

// The frame is received once, before the timed loop, so that only the slot checks and the decoding
// are measured.
void BM_DecodeLogPage(benchmark::State& state) {
    const cardlink::ByteString frame = FullPageFrame();
    cardlink::FrameReceiver receiver;
    if (!receiver.Feed(frame.data(), frame.size(), true).completed) {
        state.SkipWithError("the page did not complete a frame");
        return;
    }
    for (auto _ : state) {
        int decoded = 0;
        for (int slot = 0; slot < cardlink::kSlotsPerPage; ++slot) {
            // An invalid slot ends the page, leaving the count short of 33, which the check after
            // the loop reports.
            if (!cardlink::SlotValid(receiver.Buffer(), slot)) break;
            cardlink::TLogRecord rec;
            decoded += cardlink::DecodeSlot(receiver.Buffer(), slot, rec) ? 1 : 0;
            benchmark::DoNotOptimize(rec);
        }
        if (decoded != cardlink::kSlotsPerPage) {
            state.SkipWithError("a slot did not decode");
            return;
        }
    }
    // Items are slots, so the reported rate is records per second.
    state.SetItemsProcessed(state.iterations() * cardlink::kSlotsPerPage);
}
BENCHMARK(BM_DecodeLogPage);

}  // namespace
