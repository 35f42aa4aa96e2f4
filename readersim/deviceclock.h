#pragma once

#include <QDateTime>
#include <cstdint>
#include <functional>
#include <optional>

#include "cardlink/bytes.h"

namespace readersim {

// The reader's calendar clock: the host's local clock until a set-clock request sets it, then
// running on from that value at the host clock's pace.
class DeviceClock {
  public:
    using HostClock = std::function<QDateTime()>;

    // `host` empty: QDateTime::currentDateTime.
    explicit DeviceClock(HostClock host = {});

    QDateTime Now() const;
    // The device time stamp of Now().
    std::int32_t NowDeviceTime() const;
    void Set(const QDateTime& value);
    // The last value a set-clock request carried, if any did.
    const std::optional<QDateTime>& LastSet() const { return lastSet_; }

  private:
    HostClock host_;
    qint64 offsetMs_ = 0;
    std::optional<QDateTime> lastSet_;
};

// The time a set-clock payload (00 02, second, minute, hour, day of week, day, month, year)
// carries; nothing when a field is not valid BCD or the date does not exist. The day of the
// week is not checked against the date: the reader trusts the date.
std::optional<QDateTime> ParseClockPayload(const cardlink::ByteString& payload);

// The device time stamp of a local date and time.
std::int32_t DeviceTimeOf(const QDateTime& local);

}  // namespace readersim
