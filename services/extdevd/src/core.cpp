// extdevd's process state, its getters, and the serial lines.
#include "core.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "board.h"
#include "pdu/files.h"
#include "pdu/serial.h"

namespace extdevd {

namespace {

// Read time-out of a line that is not transparent, in 100 ms.
constexpr uint32_t kLineTimeout = 3;

// Maps the settings' parity code to the letter the serial layer takes: 0 none, 1 odd, 2 even. Any
// other code is logged and falls back to no parity.
uint32_t parityLetter(uint8_t parity)
{
    switch (parity) {
    case 0: return 'N';
    case 1: return 'O';
    case 2: return 'E';
    default: syslog(LOG_ERR, "Unknown type of parity. Using parity_no\n"); return 'N';
    }
}

// An unknown port type is logged and the line is opened as RS485 instead of failing.
uint32_t lineKind(uint32_t type)
{
    switch (type) {
    case SERIAL_PORT_RS485: return SERIAL_RS485;
    case SERIAL_PORT_RS232: return SERIAL_RS232;
    default: syslog(LOG_ERR, "Unknown type of serial port. Using RS485\n"); return SERIAL_RS485;
    }
}

}  // namespace

// A function-local static, built on the first call and kept until exit. Every getter below reads
// this one instance, so the drivers and the service loop share the same table, settings and report
// copies.
ServiceState& serviceState()
{
    static ServiceState state;
    return state;
}

DeviceTable* deviceTableGet() { return &serviceState().table; }
DevicesSettings* devicesSettingsGet() { return &serviceState().settings; }
const RelaysReport* relaysReportCopyGet() { return &serviceState().relays; }
const InputsReport* inputsReportCopyGet() { return &serviceState().inputs; }
const InputsSettingsRecord* inputsConfigGet() { return &serviceState().inputsConfig; }
bool inputsConfigLoaded() { return serviceState().inputsLoaded; }
const AcsConfig* acsConfigGet() { return &serviceState().acsConfig; }

// Each file is loaded into its own static scratch record. The record is copied into the state only
// when the load succeeds, so a failed load leaves the last good inputs or ACS configuration in
// place.
void settingsReloadInputsAndAcs()
{
    ServiceState& st = serviceState();
    if (checkInputsSettingsChanged()) {
        static InputsSettingsRecord loaded;
        if (pduFileLoaded(inputsConfigLoad(&loaded))) {
            st.inputsConfig = loaded;
            st.inputsLoaded = true;
        } else {
            syslog(LOG_ERR, "Can't load inputs config");
        }
    }
    if (checkAcsSettingsChanged()) {
        static AcsConfig loaded;
        const int rc = acsConfigLoad(&loaded);
        // A missing file is an empty configuration.
        if (pduFileLoaded(rc)) {
            st.acsConfig = loaded;
        } else {
            syslog(LOG_ERR, "Can't load ACS config");
        }
    }
}

bool extendedLogEnabled() { return serviceState().extendedLog; }
bool passCompleted() { return serviceState().passCompleted; }

void sleepMicroseconds(uint32_t us)
{
    // Splits microseconds into seconds and nanoseconds: 1500000 gives {1, 500000000}. nanosleep
    // writes the time still left back into t, so after a signal the loop sleeps only the
    // remainder.
    timespec t{time_t(us / 1000000), long(us % 1000000) * 1000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {}
}

int32_t wallSeconds() { return (int32_t)time(nullptr); }

namespace {
MonotonicClock gClock = nullptr;
}  // namespace

void monotonicClockSet(MonotonicClock clock) { gClock = clock; }

timespec monotonicTimeGet()
{
    if (gClock) return gClock();
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

uint32_t monotonicSeconds() { return (uint32_t)monotonicTimeGet().tv_sec; }

bool serialBusesInit()
{
    bool result = true;
    SerialConfig serial{};
    serialConfigLoad(&serial);
    int n = serial.number;
    if (n > mbSize - 1) {
        syslog(LOG_WARNING, "Incorrect serials count!");
        n = mbSize - 1;
        result = false;
    }
    const int first = (n > 0 && serial.ports[0].ro) ? 2 : 1;
    for (int line = first; line <= n; ++line) {
        const SerialPortConfig& p = serial.ports[line - 1];
        SerialBusEntry* e = serialGetHandler(line);
        if (e == nullptr) continue;
        e->baud = p.baud;
        e->dataBits = p.datalen;
        e->stopBits = p.stopbit;
        e->parity = parityLetter(p.parity);
        e->type = lineKind(p._type);
        e->mode = 1;
        e->busUse = p.transparent ? 0 : 1;
        e->tcpPort = p.port;
        e->transparent = p.transparent ? 1 : 0;
        // Time-out in 100 ms units. A line that is not transparent waits 300 ms. A transparent
        // line gets ten units per configured second, so 2 s gives 20, and 0 s gives the minimum of
        // 1.
        e->timeout = !p.transparent ? kLineTimeout : p.transp_timeout_s == 0 ? 1 : 10u * p.transp_timeout_s;
        // A line that fails to open only clears the result; the loop goes on with the next line.
        if (serialInit(e) < 0) {
            syslog(LOG_ERR, "Serial line %d can't be opened", line);
            result = false;
        }
    }
    serialConfigFree(&serial);
    return result;
}

void serialBusesDeinit()
{
    for (int line = 1; line < mbSize; ++line) serialDeInit(serialGetHandler(line));
}

void lockCardFilesPrune(const DevicesSettings* settings)
{
    const char* names[kDevicesMax];
    int count = 0;
    // The kDevicesMax bound keeps names from overflowing even when the settings count more
    // devices. Devices with an empty card-list file name are left out.
    for (int i = 0; i < settings->number && i < kDevicesMax; ++i) {
        const char* name = deviceLockCardArrayFileNameGet(&settings->devices[i]);
        if (*name) names[count++] = name;
    }
    pruneLockCardsDirectory(names, count);
}

bool anyThermometerEnabled(const DevicesSettings* settings)
{
    for (int i = 0; i < settings->number && i < kDevicesMax; ++i) {
        const DeviceSettingsRecord& d = settings->devices[i];
        if (d.type == DEVICE_TYPE_THERMOMETER && commonGetEnabled(&d.common)) return true;
    }
    return false;
}

}  // namespace extdevd
