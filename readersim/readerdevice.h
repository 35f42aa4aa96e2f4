#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "cardlink/bytes.h"
#include "cardlink/cardblock.h"
#include "deviceclock.h"
#include "eventlog.h"
#include "request.h"

namespace readersim {

using cardlink::CardBlock;

// What one reader keeps, and how it answers a request. No sockets here: the transport hands in
// each received request and sends back the reply frame that Handle returns.
class ReaderDevice {
  public:
    explicit ReaderDevice(DeviceClock clock = DeviceClock{});

    // The reply frame for a request; empty when the reader answers nothing (unknown commands).
    ByteString Handle(const Request& request);

    EventLog& Log() { return log_; }
    const EventLog& Log() const { return log_; }
    DeviceClock& Clock() { return clock_; }
    const DeviceClock& Clock() const { return clock_; }
    std::map<std::uint16_t, CardBlock>& CardMemory() { return cardMemory_; }
    const std::map<std::uint16_t, CardBlock>& CardMemory() const { return cardMemory_; }

    bool Locked() const { return locked_; }
    void SetLocked(bool value) { locked_ = value; }
    // The last options byte received; nothing before the first set-options request.
    const std::optional<std::uint8_t>& Options() const { return options_; }
    void SetOptions(std::uint8_t value) { options_ = value; }

  private:
    EventLog log_;
    DeviceClock clock_;
    std::map<std::uint16_t, CardBlock> cardMemory_;
    bool locked_ = false;
    std::optional<std::uint8_t> options_;
};

}  // namespace readersim
