// Remote flood sensor (leak sensor with a sounder) as it answers on a
// Modbus line: holding registers only.
//
//   0x0000  leak: 1 while water is detected (read only)
//   0x0032  alarm: 0 quiet, 1 sounding (set once water has been there for the
//           alarm delay), any value written (the controller writes 10 to
//           silence it) stays until the water is gone, which clears it to 0
//   0x0033  alarm delay, s
//   0x07D0  Modbus address (1-247); the answer still leaves from the old one
//   0x07D1  baud code: 0 2400, 1 4800, 2 9600 (writes of other codes are
//           refused; the line keeps its own speed whatever the code says)
#pragma once

#include <string>

#include "device.h"

namespace pdusim {

struct FloodSettings {
    std::string id;
    uint8_t address = 1;
    bool leak = false;
    uint16_t delay = 0;
    uint16_t baudCode = 2;
};

class Flood : public RegisterDevice {
public:
    explicit Flood(const FloodSettings& s) : RegisterDevice(s.id, "flood"), s_(s) {}

    uint8_t address() const override { return s_.address; }
    std::string info(double now) override;
    FieldResult get(const std::string& field, double now) override;
    FieldResult set(const std::string& field, const std::string& value, double now) override;
    // The sounder starts over; settings, address and the water stay.
    void powerUp(double now) override;

protected:
    void advance(double now) override;
    uint8_t readReg(Space s, uint16_t reg, uint16_t& value, double now) override;
    uint8_t checkWrite(uint16_t reg, uint16_t value, double now) override;
    uint8_t writeReg(uint16_t reg, uint16_t value, bool broadcast, double now) override;

private:
    void setLeak(bool on, double now);

    FloodSettings s_;
    uint16_t alarm_ = 0;
    double leakSince_ = -1;  // monotonic seconds, -1: dry
};

}  // namespace pdusim
