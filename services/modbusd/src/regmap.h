// The register map: the controller's outlets, inputs, metering, information
// and device windows at fixed Modbus addresses, read from the service's
// copies of the reports and settings and written to the settings files and
// to relayd.
//
//   coils            0 (unit 0; units 2-4 too), 80 (unit 1)   outlets, read and switched
//   discrete inputs  1024, 1025                               digital inputs
//   input registers  0..210        outlets of the own unit
//                    1536, 1537    analog inputs
//                    2048..2105    metering of the own unit
//   holding          1792..1800    information and guard
//                    2560..2562    on-board input (hit detector)
//                    3072, 3584, 4096, 4352, 4608, 5120   device windows
#pragma once

#include <cstdint>
#include <functional>

#include "engine.h"
#include "pdu/guard.h"
#include "pdu/inputs.h"
#include "pdu/inputs_settings.h"
#include "pdu/relays.h"
#include "pdu/extdev.h"

namespace modbusd {

// Area bases.
constexpr uint16_t kCoilsUnit1Base = 80;
constexpr uint16_t kDiscreteInputsBase = 1024;
constexpr uint16_t kAnalogInputsBase = 1536;
constexpr uint16_t kInfoBase = 1792;
constexpr uint16_t kMeteringBase = 2048;
constexpr uint16_t kOnboardBase = 2560;
constexpr uint16_t kOutletsBase = 0;

enum Window : int {
    WINDOW_CONDITIONER = 0,
    WINDOW_THERMOMETER = 1,
    WINDOW_FLOOD = 2,
    WINDOW_LOCK = 3,
    WINDOW_THERMOSTAT = 4,
    WINDOW_HTS1 = 5,
    WINDOW_COUNT = 6,
};
constexpr uint16_t kWindowBases[WINDOW_COUNT] = {3072, 3584, 4096, 4352, 4608, 5120};
constexpr uint16_t kWindowSizes[WINDOW_COUNT] = {24, 8, 8, 8, 32, 14};

// What the map reads: the service's copies, refreshed by its main thread
// under the service's lock.
struct MapData {
    RelaysReport relays;
    InputsReport inputs;
    GuardReport guard;
    ExtdevReport extdev;
    InputsConfig inputsConfig;
    GuardConfig guardConfig;
    uint16_t unitID = 1;
};

// What the map does outside: relay requests, settings saves, identity texts.
class MapActions {
public:
    virtual ~MapActions() = default;
    // Switches outlets first .. first + count - 1 of a unit in one request,
    // waiting up to waitMs from the request's arrival (arrivedMs,
    // relaysClockMs) for relayd to accept it: kRelaysAccepted, kRelaysBusy
    // (nothing switched), kRelaysLost (nobody would switch one of them),
    // negative when it could not be sent.
    virtual int relaysLoadsSwitch(uint8_t unit, uint8_t first, uint8_t count, const uint8_t* states, int waitMs,
                                  uint32_t arrivedMs);
    virtual int inputsConfigLoad(InputsConfig* config);
    virtual int inputsConfigSave(const InputsConfig* config);
    virtual void hwRevision(char* buffer, size_t size);
    virtual void swVersion(char* buffer, size_t size);
};

// External devices in the windows (device settings and report entries).
class DeviceWindows;

class PduRegisterMap : public modbus::RegisterMap {
public:
    PduRegisterMap(MapData& data, MapActions& actions) : data_(data), actions_(actions) {}

    int readCoils(uint16_t address, uint16_t quantity, uint8_t* bits, uint8_t unit) override;
    int readDiscreteInputs(uint16_t address, uint16_t quantity, uint8_t* bits, uint8_t unit) override;
    int readHoldingRegisters(uint16_t address, uint16_t quantity, uint16_t* regs, uint8_t unit) override;
    int readInputRegisters(uint16_t address, uint16_t quantity, uint16_t* regs, uint8_t unit) override;
    int writeCoil(uint16_t address, bool on, uint8_t unit) override;
    int writeRegister(uint16_t address, uint16_t value, uint8_t unit) override;
    int writeCoils(uint16_t address, uint16_t quantity, const uint8_t* bits, uint8_t unit) override;

    // When the request served next arrived (relaysClockMs; 0: now): a switch's
    // wait for relayd counts from then.
    void setArrival(uint32_t arrivedMs) { arrivedMs_ = arrivedMs; }

    // Window selections live as long as the process, shared by every client.
    int selection(int window) const { return selection_[window]; }
    void setDeviceWindows(DeviceWindows* windows) { windows_ = windows; }

private:
    // A register's change of the inputs settings, made on the file as it is
    // now, under its change lock; 0 or the exception code.
    int inputsChange(const std::function<int(InputsConfig&)>& change);

    // The unit serving coils [address, address + quantity): its index, or -1.
    int coilUnit(uint16_t address, uint16_t quantity) const;
    // Coils of one unit to relayd, all in one request: 0 once relayd accepted
    // them, else the exception.
    int switchCoils(int unit, uint16_t first, uint16_t count, const uint8_t* states);
    int readInfo(uint16_t offset, uint16_t* value);
    int readOnboard(uint16_t offset, uint16_t* value);
    int readWindow(int window, uint16_t offset, uint16_t* value);
    int writeWindow(int window, uint16_t offset, uint16_t value);
    int readHts1(uint16_t offset, uint16_t* value);
    int writeHts1(uint16_t offset, uint16_t value);
    InputDinSettings* hts1Selected();
    const InputsReportDin* hts1Report(int number) const;

    MapData& data_;
    MapActions& actions_;
    DeviceWindows* windows_ = nullptr;
    int selection_[WINDOW_COUNT] = {};
    uint32_t arrivedMs_ = 0;
    // The identity texts do not change while the service runs: read once
    // each (again while a read finds nothing).
    bool hwKnown_ = false, swKnown_ = false;
    uint16_t generation_ = 0;
    uint16_t version_[3] = {};
};

// Scaled measurement to a register: negative values read 0, cut to 16 bits.
uint16_t toRegister(double value, bool round);

}  // namespace modbusd
