// The production test stand: its relay board (unit 2) and its reference
// meter with the stand's two power switches (unit 3), Modbus RTU devices that
// only hear their own speed (115200 8N1) whatever the line's.
//
// Relay board (unit 2), functions 3, 4, 6, 16:
//   holding/input 0x0001        board code (14; the controller accepts 11, 14, 16, 17)
//   holding/input 0x0500-0x0505 relays 1-6 (0/1, else exception 3); relay n feeds
//                               the controller's voltage-detector input n-1
// Reference meter (unit 3), functions 4 and 6 (3 reads the same registers):
//   input 0x0000   voltage, 0.01 V (0 while the stand has no mains)
//   input 0x0001   meter id (any valid answer detects the meter)
//   input 0x0003   current, 0.01 A: only while both switches are on
//   input 0x000C   power, mW (clamped at 65535: one register)
//   0x0500, 0x0501 the two power switches (write 0/1 with function 6; read back)
//
// One stand is shared by every line it is wired to (its state lives in the
// Sim); the controller's energy-meter chips and voltage detector on a bench
// read it too (bench.h).
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "device.h"

namespace pdusim {

struct StandState {
    mutable std::mutex mu;
    double voltage = 230.0;  // V at the stand's output
    double current = 5.0;    // A drawn by its load while switched on
    double pf = 1.0;
    bool mains = true;                   // the stand is plugged in
    uint16_t boardCode = 14;             // relay board's register 1
    std::array<uint16_t, 2> switches{};  // 0x0500, 0x0501
    std::array<uint16_t, 6> relays{};    // relay board 0x0500-0x0505
    uint16_t meterId = 3;

    bool powered() const { return mains && switches[0] && switches[1]; }
    // What the meter's registers read (caller holds mu).
    uint16_t voltageReg() const;
    uint16_t currentReg() const;
    uint16_t powerReg() const;
};

// The stand's speed: its devices hear only frames sent at it.
constexpr int kStandBaud = 115200;

class StandRelays : public RegisterDevice {
public:
    StandRelays(std::string id, uint8_t address, std::shared_ptr<StandState> s)
        : RegisterDevice(std::move(id), "standrelays"), address_(address), s_(std::move(s))
    {
        baud = kStandBaud;
    }
    uint8_t address() const override { return address_; }
    std::string info(double now) override;
    FieldResult get(const std::string& field, double now) override;
    FieldResult set(const std::string& field, const std::string& value, double now) override;

protected:
    uint8_t readReg(Space s, uint16_t reg, uint16_t& value, double now) override;
    uint8_t checkWrite(uint16_t reg, uint16_t value, double now) override;
    uint8_t writeReg(uint16_t reg, uint16_t value, bool broadcast, double now) override;

private:
    uint8_t address_;
    std::shared_ptr<StandState> s_;
};

class StandMeter : public RegisterDevice {
public:
    StandMeter(std::string id, uint8_t address, std::shared_ptr<StandState> s)
        : RegisterDevice(std::move(id), "standmeter"), address_(address), s_(std::move(s))
    {
        baud = kStandBaud;
    }
    uint8_t address() const override { return address_; }
    std::string info(double now) override;
    FieldResult get(const std::string& field, double now) override;
    FieldResult set(const std::string& field, const std::string& value, double now) override;

protected:
    uint8_t readReg(Space s, uint16_t reg, uint16_t& value, double now) override;
    uint8_t checkWrite(uint16_t reg, uint16_t value, double now) override;
    uint8_t writeReg(uint16_t reg, uint16_t value, bool broadcast, double now) override;

private:
    uint8_t address_;
    std::shared_ptr<StandState> s_;
};

}  // namespace pdusim
