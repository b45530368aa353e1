// The board's EEPROM, held by the I/O controller (internal.h): the identity
// fields the factory wrote (serial number, hardware revision, MACs) and the
// configuration area the service tools write (layout version, power unit
// serial number, chip gains).
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

namespace board {

namespace {

// These are keys of the controller's store; every field here lives under the "eeprom." prefix,
// which the layout print strips.
constexpr const char* kVersionKey = "eeprom.version";
constexpr const char* kCrossBoardKey = "eeprom.crossboard_serial";
constexpr const char* kCalibrationKey = "eeprom.calibration";
// kTestKey holds the self-test pattern; kFailKey, when set to a nonzero number, makes every write
// and erase below fail.
constexpr const char* kTestKey = "eeprom.test";
constexpr const char* kFailKey = "eeprom.fail";

// The configuration area, in layout order.
constexpr const char* kConfigArea[] = {kVersionKey, kCrossBoardKey, kCalibrationKey};
// Every field, in layout order, for the layout print.
constexpr const char* kLayout[] = {"eeprom.serial", "eeprom.hwrev", "eeprom.mac0",  "eeprom.mac1",
                                   kVersionKey,     kCrossBoardKey, kCalibrationKey};

int copyText(const std::optional<std::string>& v, char* buffer, size_t capacity)
{
    // The buffer is emptied before the value check, so a missing value leaves "" and returns -1;
    // longer text is cut to capacity - 1 characters, e.g. capacity 8 keeps "ABCDEFG" of
    // "ABCDEFGHIJ".
    if (buffer == nullptr || capacity == 0) return -1;
    buffer[0] = '\0';
    if (!v) return -1;
    std::strncpy(buffer, v->c_str(), capacity - 1);
    buffer[capacity - 1] = '\0';
    return 0;
}

bool writesRefused()
{
    // A missing or non-numeric entry lets writes through.
    auto fail = storeGetInt(kFailKey);
    return fail && *fail != 0;
}

// Every write of the EEPROM goes through here.
bool eepromWrite(const std::string& key, const std::string& value) { return !writesRefused() && storeSet(key, value); }

// A field erased: gone, or already missing.
bool eepromErase(const char* key)
{
    if (writesRefused()) return false;
    std::string text;
    // storeRequest gives 0 for an "err" reply, which counts as erased, so a field that is already
    // missing is no failure; only an unreachable controller (-1) fails.
    return storeRequest(std::string("board del ") + key, text) >= 0;
}

bool configAreaErase()
{
    // Erasing stops at the first failure, so fields erased before it stay erased; the identity
    // fields are never part of this list.
    for (const char* key : kConfigArea)
        if (!eepromErase(key)) return false;
    return true;
}

// The bounds come from board.h; setup and version writes refuse anything outside them.
bool versionValid(uint32_t version) { return version >= EEPROM_VERSION_MIN && version <= EEPROM_VERSION_MAX; }

}  // namespace

}  // namespace board

using namespace board;

extern "C" {

int eepromExists(void)
{
    // An explicit eeprom.present entry decides even when a serial exists; text that strtol cannot
    // read counts as 0, meaning absent.
    auto v = storeGet("eeprom.present");
    if (v) return std::strtol(v->c_str(), nullptr, 10) != 0 ? 1 : 0;
    // No entry: an EEPROM that holds a serial number is there.
    return storeGet("eeprom.serial") ? 1 : 0;
}

uint32_t eepromGetCrossBoardSerial(void)
{
    auto v = storeGetInt(kCrossBoardKey);
    // A missing, negative or oversized value returns 0, the same as a stored 0.
    if (!v || *v < 0 || *v > UINT32_MAX) return 0;
    return uint32_t(*v);
}

int eepromPutCrossBoardSerial(uint32_t serial) { return eepromWrite(kCrossBoardKey, std::to_string(serial)) ? 0 : -1; }

int eepromSerialNumberGet(char* buffer, size_t capacity)
{
    return copyText(storeGet("eeprom.serial"), buffer, capacity);
}

int eepromHwRevisionGet(char* buffer, size_t capacity) { return copyText(storeGet("eeprom.hwrev"), buffer, capacity); }

int eepromMacAddressGet(int port, char* buffer, size_t capacity)
{
    // Only ports 0 and 1 exist; any other port empties the buffer and returns -1 through copyText.
    if (port != 0 && port != 1) return copyText(std::nullopt, buffer, capacity);
    return copyText(storeGet("eeprom.mac" + std::to_string(port)), buffer, capacity);
}

int eepromTest(void)
{
    if (eepromExists() != 1) return 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // A pattern of this run, so an earlier run's cell cannot pass for it.
    char pattern[32];
    // The clock and the process ID make the text differ between runs; each half is eight hex
    // digits, 16 characters in all, well within the 32-byte buffer.
    std::snprintf(pattern, sizeof pattern, "%08lX%08X", static_cast<unsigned long>(now.tv_nsec) ^ 0xA5A5A5A5UL,
                  static_cast<unsigned>(getpid()) ^ 0x5A5A5A5AU);
    if (!eepromWrite(kTestKey, pattern)) return 0;
    auto back = storeGet(kTestKey);
    // The result is 1 only when the read-back matches exactly; a refused write or an unreachable
    // controller gives 0, and the pattern is left in the store.
    return back && *back == pattern ? 1 : 0;
}

int eepromClear(void)
{
    if (eepromExists() != 1) return -1;
    return configAreaErase() ? 0 : -1;
}

int eepromPrintLayout(void)
{
    if (eepromExists() != 1) return -1;
    uint32_t version = 0;
    // A missing version prints as 0; an unreachable controller stops here, before the header is
    // printed.
    if (eepromReadVersion(&version) != 0) return -1;
    std::printf("EEPROM layout, configuration version %u:\n", version);
    for (const char* key : kLayout) {
        std::string value;
        const int found = storeQuery(key, value);
        if (found < 0) return -1;
        // key + 7 skips "eeprom.", so "eeprom.mac0" prints as "mac0"; an unreachable controller
        // midway returns -1 with part of the table already printed.
        std::printf("  %-26s %s\n", key + std::strlen("eeprom."), found ? value.c_str() : "(empty)");
    }
    std::fflush(stdout);
    return 0;
}

int eepromReadVersion(uint32_t* version)
{
    if (version == nullptr || eepromExists() != 1) return -1;
    std::string text;
    const int found = storeQuery(kVersionKey, text);
    if (found < 0) return -1;
    // A missing version is not an error: it reads as 0, for a configuration area that was never
    // set up.
    if (found == 0) {
        *version = 0;
        return 0;
    }
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    // Empty text, trailing characters and negative numbers are rejected.
    if (text.empty() || *end != '\0' || v < 0 || v > EEPROM_VERSION_MAX) return -1;
    *version = uint32_t(v);
    return 0;
}

int eepromWriteVersion(uint32_t version)
{
    if (!versionValid(version) || eepromExists() != 1) return -1;
    return eepromWrite(kVersionKey, std::to_string(version)) ? 0 : -1;
}

int eepromSetup(uint32_t version)
{
    if (!versionValid(version) || eepromExists() != 1) return -1;
    // The configuration area is erased first, so the new version starts with no crossboard serial
    // or gains stored; if the erase fails, no version is written.
    return configAreaErase() && eepromWrite(kVersionKey, std::to_string(version)) ? 0 : -1;
}

int eepromWriteCalibrationConfig(void)
{
    if (eepromExists() != 1) return -1;
    EmeterCalibration calibration;
    // Any load failure, including a missing or invalid calibration file, stops here, so defaults
    // are never written to the EEPROM this way.
    if (emeterCalibrationSettingsLoad(&calibration) != 0) return -1;
    std::string text;
    for (const EmeterChannelGains& ch : calibration.channel) {
        if (!text.empty()) text += ' ';
        // Channels are written as voltage/current pairs joined by spaces, e.g. "1200/980 1210/975"
        // for two channels.
        text += std::to_string(ch.voltageGain) + "/" + std::to_string(ch.currentGain);
    }
    return eepromWrite(kCalibrationKey, text) ? 0 : -1;
}

}  // extern "C"
