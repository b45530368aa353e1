// The register link of a door hub: one handle reads the input block 0-36,
// one writes the settings registers whose read-back differs from what the
// driver wants; address and baud changes on temporary handles; the lock
// auto search on holding register 400 with raw frames.
#include "doorhub_link.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "board.h"
#include "core.h"
#include "rawframe.h"

namespace extdevd {

namespace {

// Modbus function codes: 4 reads input registers, 6 writes one holding register and 16 writes
// several in one request.
constexpr uint32_t kFnReadInput = 4;
constexpr uint32_t kFnWriteSingle = 6;
constexpr uint32_t kFnWriteMultiple = 16;
// Thirty-seven registers cover addresses 0 to 36, so a full answer carries 74 data bytes, which
// parseImage checks against the byte-count field.
constexpr uint16_t kInputCount = 37;
constexpr uint16_t kRegAddress = 1000;
constexpr uint16_t kRegBaud = 1001;
constexpr uint16_t kRegSearch = 400;
constexpr uint16_t kSearchStart = 1;
constexpr uint16_t kSearchRunning = 1;
constexpr uint16_t kSearchDone = 2;
// The search polls for at most seven rounds, each starting with a one-second sleep, and each poll
// gets up to three tries.
constexpr int kSearchRounds = 7;
constexpr int kSearchReadTries = 3;
constexpr uint32_t kSearchRoundUs = 1000000;
// changeWrite runs the temporary handle up to five times and stops at the first success.
constexpr int kChangeRuns = 5;
constexpr uint16_t kBaudCodeMinSw = 0x0106;  // devicesBaud only for hub SW newer than 1.6
// A one-register read answer is 7 bytes and a write-single echo is 8, so 16 bytes leaves room for
// either.
constexpr int kRawAnswerMax = 16;

// Built fresh in doorhubLinkWrite and reached by the builders through writeHandle->user, which
// points at it only for the length of that call.
struct WriteContext {
    const DoorhubSettingsImage* current;
    const DoorhubSettingsImage* wanted;
    uint16_t swVersionWord;
    DeviceLogQueue* log;
};

// Template codes on the wire: 0 disabled, 1 HTS-1, 2 TS-1, 3 NTC.
uint16_t templateToWire(uint32_t t)
{
    // Inverse of templateFromWire for the three known templates; any other value goes out as 0.
    switch (t) {
    case DOORHUB_SENSOR_NTC: return 3;
    case DOORHUB_SENSOR_HTS1: return 1;
    case DOORHUB_SENSOR_TS1: return 2;
    default: return 0;
    }
}

// Wire codes other than 1 to 3 read back as DISABLED.
uint32_t templateFromWire(uint16_t code)
{
    switch (code) {
    case 1: return DOORHUB_SENSOR_HTS1;
    case 2: return DOORHUB_SENSOR_TS1;
    case 3: return DOORHUB_SENSOR_NTC;
    default: return DOORHUB_SENSOR_DISABLED;
    }
}

// Used only to make the template change readable in the log.
const char* templateName(uint32_t t)
{
    switch (t) {
    case DOORHUB_SENSOR_DISABLED: return "DISABLED";
    case DOORHUB_SENSOR_NTC: return "NTC";
    case DOORHUB_SENSOR_HTS1: return "HTS-1";
    case DOORHUB_SENSOR_TS1: return "TS-1";
    default: return "UNKNOWN";
    }
}

void extendedLog(DeviceLogQueue* log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void extendedLog(DeviceLogQueue* log, const char* format, ...)
{
    // Returns before formatting when extended logging is off or there is no queue; vsnprintf
    // truncates long text to the size of m.text.
    if (!extendedLogEnabled() || log == nullptr) return;
    DeviceLogMessage m{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(m.text, sizeof m.text, format, args);
    va_end(args);
    logMessagePush(log, &m);
}

// Parse callback of the read task: data[0] is the byte count and must equal both length - 1 and 74
// (for example length 75), otherwise it returns 0 and the image is left unchanged.
int parseImage(MbDevice* m, uint8_t* data, int length)
{
    if (length < 1 || data[0] != length - 1 || data[0] != 2 * kInputCount) return 0;
    // m->user was set to the owning link in doorhubLinkOpen.
    DoorhubRegisterImage& im = static_cast<DoorhubLink*>(m->user)->image;
    auto reg = [&](int k) { return mbReadU16(data + 1 + 2 * k); };
    im.swVersionWord = reg(1);
    im.hwVersionWord = reg(2);
    // Register 5 is the high word and register 6 the low word: 0x0001 and 0x0002 give 65538.
    im.counter = (uint32_t)reg(5) << 16 | reg(6);
    im.doorContact = (reg(10) >> 1) & 1;
    // A clear bit n in register 11 marks sensor n as lost.
    for (int n = 0; n < 3; ++n) im.sensorLost[n] = ((reg(11) >> n) & 1) == 0;
    DoorhubSettingsImage& c = im.current;
    c.powerControl = reg(15);
    c.acpIndication = reg(16);
    c.lnsIndication = reg(17);
    c.indicationMode = reg(18);
    for (int n = 0; n < 3; ++n) c.sensTemplate[n] = templateFromWire(reg(19 + n));
    // Only the low byte of registers 22 to 24 is kept.
    c.addrShift = (uint8_t)reg(22);
    c.lockAddr = (uint8_t)reg(23);
    c.displayAddr = (uint8_t)reg(24);
    c.devicesBaud = reg(25);
    im.ntcTemp = (int16_t)reg(30);
    // Sensor n has its temperature at register 31 + 2n and its humidity at 32 + 2n; sensor 2 uses
    // 35 and 36, the last registers of the block.
    for (int n = 0; n < 3; ++n) {
        im.sensorTemp[n] = (int16_t)reg(31 + 2 * n);
        im.sensorHumid[n] = reg(32 + 2 * n);
    }
    return 1;
}

WriteContext& contextOf(MbDevice* m) { return *static_cast<WriteContext*>(m->user); }

// Returns the number of bytes written, or 0 when fewer than two bytes fit, the same result a
// builder gives when the register already matches.
int word(uint8_t* data, int length, uint16_t value)
{
    if (length < 2) return 0;
    mbWriteU16(data, value);
    return 2;
}

// Shared by the 16-bit settings: it compares the read-back with the wanted value, logs both, and
// emits the wanted value only when they differ.
template <uint16_t DoorhubSettingsImage::*Field>
int buildWord(MbDevice* m, uint8_t* data, int length, const char* format)
{
    WriteContext& w = contextOf(m);
    uint16_t now = w.current->*Field, want = w.wanted->*Field;
    if (now == want) return 0;
    extendedLog(w.log, format, now, want);
    return word(data, length, want);
}

int buildPower(MbDevice* m, uint8_t* d, int l)
{
    return buildWord<&DoorhubSettingsImage::powerControl>(m, d, l, "Write powerControl (0x0001): 0x%04X -> 0x%04X");
}
int buildAcp(MbDevice* m, uint8_t* d, int l)
{
    return buildWord<&DoorhubSettingsImage::acpIndication>(m, d, l, "Write acpIndication (0x0002): 0x%04X -> 0x%04X");
}
int buildLns(MbDevice* m, uint8_t* d, int l)
{
    return buildWord<&DoorhubSettingsImage::lnsIndication>(m, d, l, "Write lnsIndication (0x0003): 0x%04X -> 0x%04X");
}
int buildMode(MbDevice* m, uint8_t* d, int l)
{
    return buildWord<&DoorhubSettingsImage::indicationMode>(m, d, l, "Write indicationMode (0x0004): 0x%04X -> 0x%04X");
}

// The three template registers go out together as one 6-byte block when any entry differs; for
// example, wanted [NTC, DISABLED, TS-1] is sent as 3, 0, 2.
int buildTemplates(MbDevice* m, uint8_t* data, int length)
{
    WriteContext& w = contextOf(m);
    bool differs = false;
    for (int n = 0; n < 3; ++n) differs = differs || w.current->sensTemplate[n] != w.wanted->sensTemplate[n];
    if (!differs || length < 6) return 0;
    extendedLog(w.log, "Write sensTemplate (0x0032): [%s,%s,%s] -> [%s,%s,%s]",
                templateName(w.current->sensTemplate[0]), templateName(w.current->sensTemplate[1]),
                templateName(w.current->sensTemplate[2]), templateName(w.wanted->sensTemplate[0]),
                templateName(w.wanted->sensTemplate[1]), templateName(w.wanted->sensTemplate[2]));
    for (int n = 0; n < 3; ++n) mbWriteU16(data + 2 * n, templateToWire(w.wanted->sensTemplate[n]));
    return 6;
}

// Same as buildWord for the 8-bit address settings; the byte is sent widened to a 16-bit register.
template <uint8_t DoorhubSettingsImage::*Field>
int buildByte(MbDevice* m, uint8_t* data, int length, const char* format)
{
    WriteContext& w = contextOf(m);
    uint8_t now = w.current->*Field, want = w.wanted->*Field;
    if (now == want) return 0;
    extendedLog(w.log, format, now, want);
    return word(data, length, want);
}

int buildShift(MbDevice* m, uint8_t* d, int l)
{
    return buildByte<&DoorhubSettingsImage::addrShift>(m, d, l, "Write addrShift (0x00C8): %u -> %u");
}
int buildLockAddr(MbDevice* m, uint8_t* d, int l)
{
    return buildByte<&DoorhubSettingsImage::lockAddr>(m, d, l, "Write lockAddr (0x00C9): %u -> %u");
}
int buildDisplayAddr(MbDevice* m, uint8_t* d, int l)
{
    return buildByte<&DoorhubSettingsImage::displayAddr>(m, d, l, "Write displayAddr (0x00CA): %u -> %u");
}

int buildDevicesBaud(MbDevice* m, uint8_t* data, int length)
{
    WriteContext& w = contextOf(m);
    // Uses the software word from the latest read: 0x0106 skips the write, while 0x0107 goes on to
    // compare.
    if (w.swVersionWord <= kBaudCodeMinSw) return 0;
    return buildWord<&DoorhubSettingsImage::devicesBaud>(m, data, length, "Write devicesBaud (0x03FD): %u -> %u");
}

// For temporary handles only: m->user points at the uint16_t value held by changeWrite.
int buildChange(MbDevice* m, uint8_t* data, int length) { return word(data, length, *static_cast<uint16_t*>(m->user)); }

// One register on a temporary handle at the read handle's line and address.
bool changeWrite(const DoorhubLink* link, uint16_t reg, uint16_t value)
{
    // The temporary handle uses the read handle's bus and current address and has only the single
    // write task.
    MbDevice* t = mbDeviceAdd(link->readHandle->bus, link->readHandle->address, nullptr);
    if (t == nullptr) return false;
    // value lives on this function's stack, and t is removed before it returns.
    t->user = &value;
    ModbusTask task{kFnWriteSingle, reg, 1, buildChange, nullptr, nullptr};
    mbDeviceAddTask(t, &task);
    bool done = false;
    for (int i = 0; i < kChangeRuns && !done; ++i) done = mbProtocolHandler(t) == 1;
    // The handle is removed whether or not the write succeeded.
    mbDeviceRemove(t);
    return done;
}

}  // namespace

uint16_t doorhubBaudCode(uint32_t baud)
{
    switch (baud) {
    case 9600: return 96;
    case 19200: return 1192;
    case 38400: return 384;
    case 57600: return 576;
    case 115200: return 1152;
    default: return 96;
    }
}

void doorhubLinkOpen(DoorhubLink* link, uint32_t bus, uint8_t address)
{
    // Only the low 8 bits of bus select the line; the function leaves the link with either both
    // handles or neither.
    link->readHandle = mbDeviceAdd((int)(bus & 0xFF), address, nullptr);
    link->writeHandle = nullptr;
    if (link->readHandle == nullptr) return;
    link->writeHandle = mbDeviceAdd((int)(bus & 0xFF), address, nullptr);
    if (link->writeHandle == nullptr) {
        mbDeviceRemove(link->readHandle);
        link->readHandle = nullptr;
        return;
    }
    // parseImage finds the link through this pointer, while the write handle's user stays null
    // until doorhubLinkWrite sets it.
    link->readHandle->user = link;
    const ModbusTask read{kFnReadInput, 0, kInputCount, parseImage, nullptr, nullptr};
    mbDeviceAddTask(link->readHandle, &read);
    // Each task's builder decides per pass whether its register is sent.
    const ModbusTask writes[] = {
        {kFnWriteSingle, 0x0001, 1, buildPower, nullptr, nullptr},
        {kFnWriteSingle, 0x0002, 1, buildAcp, nullptr, nullptr},
        {kFnWriteSingle, 0x0003, 1, buildLns, nullptr, nullptr},
        {kFnWriteSingle, 0x0004, 1, buildMode, nullptr, nullptr},
        {kFnWriteMultiple, 0x0032, 3, buildTemplates, nullptr, nullptr},
        {kFnWriteSingle, 0x00C8, 1, buildShift, nullptr, nullptr},
        {kFnWriteSingle, 0x00C9, 1, buildLockAddr, nullptr, nullptr},
        {kFnWriteSingle, 0x00CA, 1, buildDisplayAddr, nullptr, nullptr},
        {kFnWriteSingle, 0x03FD, 1, buildDevicesBaud, nullptr, nullptr},
    };
    for (const ModbusTask& t : writes) mbDeviceAddTask(link->writeHandle, &t);
}

void doorhubLinkClose(DoorhubLink* link)
{
    mbDeviceRemove(link->readHandle);
    mbDeviceRemove(link->writeHandle);
    // After close, read and write return 1 until the link is opened again.
    link->readHandle = link->writeHandle = nullptr;
}

int doorhubLinkRead(DoorhubLink* link)
{
    if (link->readHandle == nullptr) return 1;
    // The handler's result 1 becomes the link's 0.
    return mbProtocolHandler(link->readHandle) == 1 ? 0 : 1;
}

int doorhubLinkWrite(DoorhubLink* link)
{
    if (link->writeHandle == nullptr) return 1;
    // The software word is taken from the latest read, so the devicesBaud check follows the hub as
    // last seen.
    WriteContext w{&link->image.current, &link->wanted, link->image.swVersionWord, &link->log};
    link->writeHandle->user = &w;
    int rc = mbProtocolHandler(link->writeHandle) == 1 ? 0 : 1;
    // Clearing it keeps the handle from holding the address of w after this call returns.
    link->writeHandle->user = nullptr;
    return rc;
}

int doorhubAddressWrite(DoorhubLink* link, uint8_t address)
{
    if (link->readHandle == nullptr || link->writeHandle == nullptr) return 1;
    // The change is sent at the old address before both handles move to the new one.
    bool done = changeWrite(link, kRegAddress, address);
    link->readHandle->address = address;
    link->writeHandle->address = address;
    return done ? 0 : 2;
}

int doorhubBaudWrite(DoorhubLink* link, uint32_t baud)
{
    if (link->readHandle == nullptr || link->writeHandle == nullptr) return 1;
    // Only the code is written; the handles' line settings are not changed here.
    return changeWrite(link, kRegBaud, doorhubBaudCode(baud)) ? 0 : 2;
}

bool doorhubRawReadHolding(const DoorhubLink* link, uint16_t reg, int tries, uint16_t* value)
{
    if (link->readHandle == nullptr) return false;
    const uint8_t address = link->readHandle->address;
    rawframe::BoardLink line(link->readHandle->bus);
    // The frame is built once and resent up to tries times.
    rawframe::Frame f = rawframe::readRegisters(address, rawframe::kReadHolding, reg, 1);
    for (int i = 0; i < tries; ++i) {
        uint8_t a[kRawAnswerMax];
        int n = line.rawExchange(f.bytes, f.length, a, sizeof a);
        // Accepts an answer longer than 6 bytes whose CRC over the whole frame, CRC bytes
        // included, comes out 0, whose address and function match, and whose byte count is 2; the
        // value is at bytes 3 and 4.
        if (n > 6 && crc_modbus(a, n) == 0 && a[0] == address && a[1] == rawframe::kReadHolding && a[2] == 2) {
            *value = mbReadU16(a + 3);
            return true;
        }
    }
    return false;
}

bool doorhubRawWriteHolding(const DoorhubLink* link, uint16_t reg, uint16_t value, int tries)
{
    if (link->readHandle == nullptr) return false;
    const uint8_t address = link->readHandle->address;
    rawframe::BoardLink line(link->readHandle->bus);
    rawframe::Frame f = rawframe::writeSingle(address, reg, value);
    for (int i = 0; i < tries; ++i) {
        uint8_t a[kRawAnswerMax];
        int n = line.rawExchange(f.bytes, f.length, a, sizeof a);
        // The echo of a write-single must repeat the address, function, register and value, and
        // with its CRC that makes 8 bytes.
        if (n > 7 && crc_modbus(a, n) == 0 && a[0] == address && a[1] == rawframe::kWriteSingle &&
            mbReadU16(a + 2) == reg && mbReadU16(a + 4) == value)
            return true;
    }
    return false;
}

int doorhubLockSearch(DoorhubLink* link, uint8_t* elapsed)
{
    *elapsed = 0;
    // *elapsed stays 0 on every return before the first poll.
    if (link->readHandle == nullptr) return DOORHUB_SEARCH_FAILED;
    uint16_t v = 0;
    if (!doorhubRawReadHolding(link, kRegSearch, kSearchReadTries, &v)) return DOORHUB_SEARCH_NO_ANSWER;
    // A search the hub is already running is reported, not started again.
    if (v == kSearchRunning) return DOORHUB_SEARCH_RUNNING;
    // The start command gets a single try.
    if (!doorhubRawWriteHolding(link, kRegSearch, kSearchStart, 1)) return DOORHUB_SEARCH_NO_ANSWER;
    for (int k = 1; k <= kSearchRounds; ++k) {
        sleepMicroseconds(kSearchRoundUs);
        // A failed poll ends the search as no answer, keeping the rounds counted so far in
        // *elapsed.
        if (!doorhubRawReadHolding(link, kRegSearch, kSearchReadTries, &v)) return DOORHUB_SEARCH_NO_ANSWER;
        *elapsed = (uint8_t)k;
        // Finishing at the third poll, for example, returns OK with *elapsed 3.
        if (v == kSearchDone) return DOORHUB_SEARCH_OK;
        // Any value other than running or done ends the search as failed.
        if (v != kSearchRunning) return DOORHUB_SEARCH_FAILED;
    }
    *elapsed = kSearchRounds;
    // Reached only after all seven polls still read running.
    return DOORHUB_SEARCH_TIMEOUT;
}

}  // namespace extdevd
