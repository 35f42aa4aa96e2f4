/*
 * Keeps the simulated reader's time as a millisecond offset from a host clock, and turns set-clock
 * payloads and local times into the forms the reader works with. A payload is checked digit by
 * digit and becomes a date-time; setting the clock stores its distance from the host clock, and
 * each later reading adds that distance again.
 */
#include "deviceclock.h"

#include "cardlink/devicetime.h"

namespace readersim {

namespace {

std::optional<int> FromStrictBcd(std::uint8_t value) {
    // Both nibbles must be decimal digits: 0x59 passes as 59, while 0x5A gives nothing.
    if ((value & 0x0F) > 9 || (value >> 4) > 9) return std::nullopt;
    return cardlink::FromBcd(value);
}

}  // namespace

DeviceClock::DeviceClock(HostClock host) : host_(std::move(host)) {
    if (!host_) host_ = [] { return QDateTime::currentDateTime(); };
}

QDateTime DeviceClock::Now() const {
    return host_().addMSecs(offsetMs_);
}

std::int32_t DeviceClock::NowDeviceTime() const {
    return DeviceTimeOf(Now());
}

void DeviceClock::Set(const QDateTime& value) {
    // Measured against the host clock, not against Now(), so a second set replaces the first
    // offset instead of adding to it.
    offsetMs_ = host_().msecsTo(value);
    lastSet_ = value;
}

// Read with code of its own, not the link's, so that the simulator checks the link as a peer.
std::optional<QDateTime> ParseClockPayload(const cardlink::ByteString& p) {
    if (p.size() < 9) return std::nullopt;
    const auto second = FromStrictBcd(p[2]);
    const auto minute = FromStrictBcd(p[3]);
    const auto hour = FromStrictBcd(p[4]);
    const auto day = FromStrictBcd(p[6]);
    const auto month = FromStrictBcd(p[7]);
    const auto year = FromStrictBcd(p[8]);
    if (!second || !minute || !hour || !day || !month || !year) return std::nullopt;
    const QDate date(2000 + *year, *month, *day);
    const QTime time(*hour, *minute, *second);
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    return QDateTime(date, time);
}

std::int32_t DeviceTimeOf(const QDateTime& local) {
    const QDate d = local.date();
    const QTime t = local.time();
    cardlink::CalendarTime parts;
    parts.year = d.year();
    parts.month = d.month();
    parts.day = d.day();
    parts.hour = t.hour();
    parts.minute = t.minute();
    parts.second = t.second();
    return cardlink::EncodeDeviceTime(parts);
}

}  // namespace readersim
