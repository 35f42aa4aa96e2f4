// Arbitrary byte streams from a reader, cut into arbitrary reads, run through the link core with
// requests sent and time moved on between them: the receive state machine under both rule sets,
// the exchanges and their time-outs, the quiet waits, the clock setting that a clock request or
// power-up report queues, and the event decoding, as the batch programs and the watch hear them.
// The core has no socket and no timer, so every case runs in microseconds and replays exactly.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <variant>
#include <vector>

#include "cardlink/commands.h"
#include "cardlink/frame.h"
#include "cardlink/linkcore.h"
#include "cardlink/logrecord.h"

using namespace cardlink;

namespace {

void Require(bool condition) {
    if (!condition) __builtin_trap();
}

// A reply the core accepted ends the exchange: a long frame or a short one of length 2..127
// whose bytes, length byte included, sum to 0.
void CheckAcceptedReply(const LinkCore& core) {
    const int length = core.FrameLength();
    Require(length == kPageReplyLength || (length >= 2 && length <= 127));
    std::uint8_t sum = 0;
    for (int i = 0; i < length; ++i) sum = static_cast<std::uint8_t>(sum + core.FrameBuffer()[i]);
    Require(sum == 0);
    if (length != kPageReplyLength) return;
    for (int slot = 0; slot < kSlotsPerPage; ++slot) {
        TLogRecord rec;
        if (SlotValid(core.FrameBuffer(), slot) && DecodeSlot(core.FrameBuffer(), slot, rec)) {
            Require(rec.CardNo >= 0 && rec.CardNo <= 0xFFFFFF);
            Require(rec.Mode >= 0 && rec.Mode <= 2);
        }
    }
}

void CheckEvents(LinkCore& core) {
    for (const LinkEvent& event : core.TakeEvents()) {
        if (const auto* card = std::get_if<CardCodeEvent>(&event)) {
            Require(card->port == 1);
            Require(card->code > 0 && card->code <= 0xFFFFFF);
            Require(card->stamp >= 0);
        } else if (const auto* bypass = std::get_if<BypassEvent>(&event)) {
            Require(bypass->state == 0 || bypass->state == 1);
        }
    }
}

// Everything the core writes is whole frames: a short frame, a long one, or the heartbeat.
void CheckOutput(LinkCore& core) {
    const ByteString out = core.TakeOutput();
    std::size_t at = 0;
    while (at < out.size()) {
        Require(out.size() - at >= 4 && out[at] == kStartByte);
        const std::size_t size = out[at + 1] == 0 ? kLongBodySize + 3 : out[at + 1] + 2u;
        Require(at + size <= out.size() && out[at + size - 1] == kEndByte);
        at += size;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    LinkCore::Settings settings;
    settings.hearEverything = input.ConsumeBool();
    settings.silenceProbeMs = input.ConsumeBool() ? 20000 : 0;
    settings.id = 1;
    LinkCore core(settings);
    // A fixed local time keeps every case replayable.
    core.SetLocalClock([] { return 45429.5; });
    LinkTime now = LinkTime{} + std::chrono::hours(1);
    core.Connected(now);

    while (input.remaining_bytes() > 0) {
        switch (input.ConsumeIntegralInRange<int>(0, 4)) {
            case 0:
            case 1: {
                const auto chunk =
                    input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange(1, 600));
                if (chunk.empty()) break;
                const bool awaited = core.PktMode();
                core.Receive(chunk.data(), chunk.size(), now);
                Require(!(core.PktMode() && core.PktGood()));
                if (awaited && core.PktGood()) CheckAcceptedReply(core);
                break;
            }
            case 2:
                core.Send(LinkRequest::Packet(GetCapacityPayload(),
                                              input.ConsumeIntegralInRange(0, 9000)),
                          now);
                break;
            case 3: {
                const ByteString block(kLongPayloadSize, 0xFF);
                core.Send(LinkRequest::Block(block.data(), block.size()), now);
                break;
            }
            case 4: {
                now += std::chrono::milliseconds(input.ConsumeIntegralInRange(0, 10000));
                const std::optional<LinkTime> due = core.NextDeadline();
                core.Tick(now);
                Require(!(core.PktMode() && core.PktTimeout()));
                // A deadline that has passed has been dealt with: the next one is later.
                if (due && *due <= now) {
                    const std::optional<LinkTime> next = core.NextDeadline();
                    Require(!next || *next > now || core.Silent());
                }
                break;
            }
        }
        CheckEvents(core);
        CheckOutput(core);
    }
    return 0;
}
