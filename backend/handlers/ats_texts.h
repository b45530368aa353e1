// The transfer switch's settings as the pages name them: priority line,
// sensitivity and sound (an unknown code reads as ""), and the priority
// delay kept in tenths of a second.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "pdu/ats.h"

namespace handlers::ats {

inline const char* PriorText(uint32_t line) { return line == 1 ? "A" : line == 2 ? "B" : line == 3 ? "Auto" : ""; }
// Codes of the checked texts.
inline uint32_t PriorCode(const std::string& t) { return t == "A" ? 1 : t == "B" ? 2 : 3; }

inline const char* QualityText(uint32_t q)
{
    switch (q) {
    case ATS_QUALITY_LOW: return "low";
    case ATS_QUALITY_MEDIUM: return "medium";
    case ATS_QUALITY_HIGH: return "high";
    default: return "";
    }
}
inline uint32_t QualityCode(const std::string& t)
{
    return t == "low" ? ATS_QUALITY_LOW : t == "medium" ? ATS_QUALITY_MEDIUM : ATS_QUALITY_HIGH;
}

inline const char* SoundText(uint32_t s)
{
    switch (s) {
    case ATS_SOUND_OFF: return "off";
    case ATS_SOUND_BUTTONS: return "buttons_only";
    case ATS_SOUND_ALARMS: return "alarms_only";
    case ATS_SOUND_ALL: return "all";
    default: return "";
    }
}
inline uint32_t SoundCode(const std::string& t)
{
    return t == "off"         ? ATS_SOUND_OFF
        : t == "buttons_only" ? ATS_SOUND_BUTTONS
        : t == "alarms_only"  ? ATS_SOUND_ALARMS
                              : ATS_SOUND_ALL;
}

inline float RoundToOneDecimal(float x) { return static_cast<float>(std::round(static_cast<double>(x) * 10.0) / 10.0); }

// Tenths of a second as the 32-bit product, cut: 2.55 is 25, 0.3 is 3 (the
// value is checked to 0.1 .. 25 first).
inline uint8_t DelayTenths(double seconds) { return static_cast<uint8_t>(static_cast<float>(seconds) * 10.0f); }

}  // namespace handlers::ats
