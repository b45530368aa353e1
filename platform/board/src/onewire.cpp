// The 1-Wire bus as the board's I/O controller reports it (lwow.h).
#include "lwow.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"

namespace {

// Writes the eight ROM bytes as 16 lowercase hex digits. Each snprintf call writes two digits and
// a terminator, which the next call overwrites; the last terminator lands in buf[16]. For example,
// bytes 0x28 0xAB ... become "28ab...".
std::string romText(const lwow_rom_t& r)
{
    char buf[17];
    for (int i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02x", r.rom[i]);
    return buf;
}

// Takes exactly 16 characters, read as eight hex pairs through strtol. The end check rejects a
// pair that is not fully consumed, such as "2g". The isxdigit check rejects a pair that strtol
// would accept after skipping a leading space or sign, such as " f" or "+f". On failure, the
// earlier bytes of r are already overwritten.
bool parseRom(const std::string& text, lwow_rom_t& r)
{
    if (text.size() != 16) return false;
    for (int i = 0; i < 8; ++i) {
        char pair[3] = {text[size_t(2 * i)], text[size_t(2 * i + 1)], 0};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        if (*end != '\0' || !std::isxdigit((unsigned char)pair[0])) return false;
        r.rom[i] = uint8_t(v);
    }
    return true;
}

// Ids on the bus; nothing when the controller cannot be reached.
std::optional<std::vector<std::string>> busRoms()
{
    std::string v;
    int found = board::storeQuery("onewire.roms", v);
    // A negative result means the controller could not be reached. That case is kept apart from a
    // missing key, which gives an empty list.
    if (found < 0) return std::nullopt;
    std::vector<std::string> ids;  // no entry: nothing on the bus
    std::istringstream in(v);
    std::string id;
    // Ids are separated by whitespace, and words that are not 16 hex digits are dropped. Sending
    // each id through parseRom and romText makes "28AB..." compare equal to "28ab...".
    while (in >> id) {
        lwow_rom_t r;
        if (parseRom(id, r)) ids.push_back(romText(r));
    }
    return ids;
}

bool ready(const lwow_t* ow, const lwow_rom_t* rom) { return ow != nullptr && ow->initialised && rom != nullptr; }

// A key set to 1 makes that part of the bus fail (a sensor that stops
// answering, a bus that cannot be searched), as a test or a person wants it.
bool failing(const std::string& key)
{
    // A missing key, or a value that is not a whole number, counts as working.
    auto v = board::storeGetInt(key);
    return v && *v != 0;
}

bool onBus(const lwow_rom_t& rom)
{
    auto ids = busRoms();
    // An unreachable controller counts as the sensor being absent.
    if (!ids) return false;
    std::string want = romText(rom);
    for (const auto& id : *ids)
        if (id == want) return true;
    return false;
}

}  // namespace

extern "C" {

const lwow_ll_drv_t lwow_ll_drv_linux = {"board"};

lwowr_t lwow_init(lwow_t* ow, const lwow_ll_drv_t* ll_drv, void* arg)
{
    if (ow == nullptr || ll_drv == nullptr) return lwowERRPAR;
    ow->ll_drv = ll_drv;
    ow->arg = arg;
    ow->initialised = 1;
    return lwowOK;
}

void lwow_deinit(lwow_t* ow)
{
    if (ow != nullptr) ow->initialised = 0;
}

lwowr_t lwow_search_devices(lwow_t* ow, lwow_rom_t* rom_id_arr, size_t rom_len, size_t* roms_found)
{
    // roms_found is cleared before the failure returns below, so a caller reading it after an
    // error sees 0.
    if (ow == nullptr || !ow->initialised || rom_id_arr == nullptr || rom_len == 0) return lwowERRPAR;
    if (roms_found != nullptr) *roms_found = 0;
    if (failing("onewire.search.fail")) return lwowERRTXRX;
    auto ids = busRoms();
    if (!ids) return lwowERRTXRX;
    size_t n = 0;
    for (const auto& id : *ids) {
        // Ids beyond rom_len are dropped. The rest are filled in the order the store lists them.
        if (n >= rom_len) break;
        // The ids were normalised in busRoms, so parsing them again succeeds.
        parseRom(id, rom_id_arr[n++]);
    }
    if (roms_found != nullptr) *roms_found = n;
    return n == 0 ? lwowERRNODEV : lwowOK;
}

uint8_t lwow_ds18x20_start(lwow_t* ow, const lwow_rom_t* rom_id)
{
    // No conversion state is kept here. It answers 1 only for a sensor that is present and not
    // marked failing.
    if (!ready(ow, rom_id) || failing("onewire." + romText(*rom_id) + ".fail")) return 0;
    return onBus(*rom_id) ? 1 : 0;
}

uint8_t lwow_ds18x20_read(lwow_t* ow, const lwow_rom_t* rom_id, float* t)
{
    if (!ready(ow, rom_id) || t == nullptr || failing("onewire." + romText(*rom_id) + ".fail") || !onBus(*rom_id))
        return 0;
    auto v = board::storeGet("onewire." + romText(*rom_id) + ".temp");
    if (!v || v->empty()) return 0;
    char* end = nullptr;
    float value = std::strtof(v->c_str(), &end);
    // The text must be a whole number with no trailing text, and within -55 to 125. For example,
    // "21.5" gives 21.5, while "21.5C", "130" and "nan" give 0. On every 0 return, *t is left
    // unchanged.
    if (*end != '\0' || !std::isfinite(value) || value < -55.0f || value > 125.0f) return 0;
    *t = value;
    return 1;
}

uint8_t lwow_ds18x20_is_b(lwow_t* ow, const lwow_rom_t* rom_id)
{
    if (!ready(ow, rom_id)) return 0;
    // Looks only at the first ROM byte. The bus is not asked.
    return rom_id->rom[0] == 0x28 ? 1 : 0;
}

}  // extern "C"
