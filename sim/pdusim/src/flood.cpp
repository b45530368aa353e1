/*
 * Models a flood sensor's register map over Modbus holding registers. setLeak records when water
 * first appeared. advance raises the alarm to 1 once that water has stayed for the delay, and a
 * drying leak clears the alarm. Register writes pass checkWrite before writeReg stores them. info,
 * get and a "leak" set call advance first, so they report the alarm as of the given time.
 */
#include "flood.h"

#include <cstdio>

namespace pdusim {

namespace {

constexpr uint16_t kLeak = 0x0000;
constexpr uint16_t kAlarm = 0x0032;
constexpr uint16_t kDelay = 0x0033;
constexpr uint16_t kAddress = 0x07D0;
constexpr uint16_t kBaudCode = 0x07D1;
constexpr uint16_t kSounding = 1;

}  // namespace

// A repeated wet report keeps the first leakSince_, so the delay is not restarted; drying clears
// any alarm value, including one written by the master.
void Flood::setLeak(bool on, double now)
{
    if (on && leakSince_ < 0) leakSince_ = now;
    if (!on) {
        leakSince_ = -1;
        alarm_ = 0;
    }
    s_.leak = on;
}

void Flood::advance(double now)
{
    // The alarm only rises from 0, so a written nonzero value such as 10 stays put; e.g. wet since
    // 100 s with delay 30 sounds at now = 130.
    if (leakSince_ >= 0 && alarm_ == 0 && now - leakSince_ >= s_.delay) alarm_ = kSounding;
}

void Flood::powerUp(double now)
{
    alarm_ = 0;
    // If still wet, timing restarts at power-up, so the sounder comes back a full delay after
    // power returns.
    if (leakSince_ >= 0) leakSince_ = now;
}

uint8_t Flood::readReg(Space s, uint16_t reg, uint16_t& v, double)
{
    // The sensor has no input registers; every input read is refused.
    if (s != Space::Holding) return kExIllegalAddress;
    switch (reg) {
    case kLeak: v = s_.leak ? 1 : 0; return 0;
    case kAlarm: v = alarm_; return 0;
    case kDelay: v = s_.delay; return 0;
    case kAddress: v = s_.address; return 0;
    case kBaudCode: v = s_.baudCode; return 0;
    default: return kExIllegalAddress;
    }
}

uint8_t Flood::checkWrite(uint16_t reg, uint16_t v, double)
{
    switch (reg) {
    case kAlarm:
    case kDelay: return 0;
    // The address range is the Modbus unicast range; 0 and 248-255 are refused with an
    // illegal-value exception.
    case kAddress: return (v >= 1 && v <= 247) ? 0 : kExIllegalValue;
    case kBaudCode: return v <= 2 ? 0 : kExIllegalValue;
    default: return kExIllegalAddress;
    }
}

uint8_t Flood::writeReg(uint16_t reg, uint16_t v, bool, double)
{
    switch (reg) {
    case kAlarm: alarm_ = v; break;
    case kDelay: s_.delay = v; break;
    case kAddress: s_.address = uint8_t(v); break;  // after this answer
    case kBaudCode: s_.baudCode = v; break;
    }
    return 0;
}

std::string Flood::info(double now)
{
    advance(now);
    char buf[256];
    std::snprintf(buf, sizeof buf, "id=%s type=flood address=%u plugged=%d leak=%d alarm=%u delay=%u baud_code=%u",
                  id().c_str(), s_.address, plugged ? 1 : 0, s_.leak ? 1 : 0, alarm_, s_.delay, s_.baudCode);
    return buf;
}

FieldResult Flood::get(const std::string& field, double now)
{
    advance(now);
    if (field == "address") return FieldResult::value(std::to_string(s_.address));
    if (field == "leak") return FieldResult::value(s_.leak ? "1" : "0");
    if (field == "alarm") return FieldResult::value(std::to_string(alarm_));
    if (field == "delay") return FieldResult::value(std::to_string(s_.delay));
    if (field == "baud_code") return FieldResult::value(std::to_string(s_.baudCode));
    return FieldResult::fail("unknown field " + field);
}

FieldResult Flood::set(const std::string& field, const std::string& value, double now)
{
    auto v = parseInt(value);
    if (!v) return FieldResult::fail("bad value " + value);
    if (field == "leak") {
        // The alarm is brought up to date under the old wet/dry state before the change is
        // applied.
        advance(now);
        setLeak(*v != 0, now);
    } else if (field == "alarm") {
        // Unlike a register write, the control field sets the alarm directly without checkWrite.
        if (*v < 0 || *v > 0xFFFF) return FieldResult::fail("alarm is a register value");
        alarm_ = uint16_t(*v);
    } else if (field == "delay") {
        if (*v < 0 || *v > 0xFFFF) return FieldResult::fail("delay is 0-65535 s");
        s_.delay = uint16_t(*v);
    } else if (field == "address") {
        if (*v < 1 || *v > 247) return FieldResult::fail("address out of range");
        s_.address = uint8_t(*v);
    } else if (field == "baud_code") {
        // Any code, so that a sensor holding an odd one can be played.
        if (*v < 0 || *v > 0xFFFF) return FieldResult::fail("baud_code is a register value");
        s_.baudCode = uint16_t(*v);
    } else {
        return FieldResult::fail("unknown field " + field);
    }
    return FieldResult::value("");
}

}  // namespace pdusim
