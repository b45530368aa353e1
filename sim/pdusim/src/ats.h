// Automatic transfer switch as it answers on a Modbus line: two supply lines,
// the output, alarm bits, its settings registers, versions, display data and
// unit model text, and the front-panel buttons test behind the access key.
#pragma once

#include <array>
#include <string>

#include "device.h"

namespace pdusim {

struct AtsConfig {
    std::string id;
    uint8_t address = 15;
    int swMajor = 1, swMinor = 9;
    int hwMajor = 2, hwMinor = 0;
    uint32_t accessKey = 0;
};

class Ats : public RegisterDevice {
public:
    explicit Ats(const AtsConfig& cfg);

    uint8_t address() const override { return cfg_.address; }
    std::string info(double now) override;
    FieldResult get(const std::string& field, double now) override;
    FieldResult set(const std::string& field, const std::string& value, double now) override;
    void powerUp(double now) override;
    void firmwareTaken(int major, int minor, double now) override;

    // Settings registers 0x0010..0x0020, as a driver reads them.
    uint16_t& setting(uint16_t reg) { return hold_[reg - 0x0010]; }
    // Priority line A, B or none. At the switch (a person at its display) only
    // while the display's priority toggle is enabled (0x001D); a scenario sets
    // it as configured.
    FieldResult setPrior(const std::string& value, bool atSwitch);
    // 1 line A, 2 line B, 0 neither (the input register's coding).
    int activeLine() const;
    uint32_t alarmFlags() const;

    static constexpr uint16_t kToggleOn = 44000;

protected:
    uint8_t readReg(Space s, uint16_t reg, uint16_t& value, double now) override;
    uint8_t checkWrite(uint16_t reg, uint16_t value, double now) override;
    uint8_t writeReg(uint16_t reg, uint16_t value, bool broadcast, double now) override;
    uint8_t afterWrite(uint16_t first, uint16_t count, bool broadcast, double now) override;
    std::string serverIdText() const override;

private:
    bool newSw() const { return cfg_.swMajor > 1 || (cfg_.swMajor == 1 && cfg_.swMinor >= 9); }
    // Current max is kept in tenths of an ampere from software 1.7 on, whole amperes before.
    bool currentInTenths() const { return cfg_.swMajor > 1 || (cfg_.swMajor == 1 && cfg_.swMinor >= 7); }
    bool lineOk(int line) const;
    double currentMaxA() const;
    std::string textHiFirst(uint16_t first, int nregs) const;

    AtsConfig cfg_;
    double aVoltage_ = 230, bVoltage_ = 229, aFreq_ = 50.0, bFreq_ = 50.0;
    double current_ = 0, pf_ = 0.95;
    uint32_t extraAlarms_ = 0;
    int forcedLine_ = -1;                   // -1: the switch decides
    double start_;                          // power-up, for the uptime
    std::array<uint16_t, 0x11> hold_{};     // 0x0010..0x0020
    std::array<uint16_t, 0x30> display_{};  // 0x200B..0x203A
    uint16_t keyHi_ = 0, keyLo_ = 0;
    double gateUntil_ = -1;
    int testStep_ = 0;          // 0 no test; 1..3 buttons test step
    uint16_t buttons_ = 0;      // value of the pressed button in test mode
    bool buttonsAuto_ = false;  // press the expected button by itself
    int displayWrites_ = 0;
};

}  // namespace pdusim
