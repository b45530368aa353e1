// Hand-built request frames and a scenario's bus without pty or socket, for
// the device models' tests.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "control.h"
#include "scenario.h"

namespace pdusim::testrig {

inline Bytes frame(std::initializer_list<int> bytes)
{
    Bytes f;
    for (int b : bytes) f.push_back(uint8_t(b));
    appendCrc(f);
    return f;
}

inline Bytes readReq(int addr, int fc, int reg, int count)
{
    return frame({addr, fc, reg >> 8, reg & 0xFF, count >> 8, count & 0xFF});
}

inline Bytes writeReq(int addr, int reg, int value)
{
    return frame({addr, 6, reg >> 8, reg & 0xFF, value >> 8, value & 0xFF});
}

inline Bytes writeMany(int addr, int reg, std::initializer_list<int> values)
{
    Bytes f{
        uint8_t(addr), 0x10, uint8_t(reg >> 8), uint8_t(reg), 0, uint8_t(values.size()), uint8_t(2 * values.size())};
    for (int v : values) putBe16(f, uint16_t(v));
    appendCrc(f);
    return f;
}

class Rig {
public:
    explicit Rig(const std::string& devices, const std::string& extra = "")
    {
        std::string err;
        std::string json = R"({"lines": [{"line": 1, "devices": [)" + devices + "]}]" + extra + "}";
        if (!loadScenarioText(json, sim, err)) throw std::runtime_error(err);
    }
    Bus& bus() { return sim.line(1)->bus; }
    // Registers of an answer to a read, or the exception code as a one-element negative list.
    std::vector<int> read(int addr, int fc, int reg, int count)
    {
        auto out = bus().process(readReq(addr, fc, reg, count), now, sidePtr());
        if (!out.answer) return {};
        const Bytes& a = *out.answer;
        if (a[1] & 0x80) return {-a[2]};
        std::vector<int> regs;
        for (size_t i = 3; i + 2 < a.size(); i += 2) regs.push_back(be16(&a[i]));
        return regs;
    }
    int reg(int addr, int fc, int r)
    {
        auto v = read(addr, fc, r, 1);
        return v.empty() ? -1000 : v[0];
    }
    // 0 for a good answer, the exception code, or -1 for silence.
    int send(const Bytes& f)
    {
        auto out = bus().process(f, now, sidePtr());
        if (!out.answer) return -1;
        return ((*out.answer)[1] & 0x80) ? (*out.answer)[2] : 0;
    }
    std::string cmd(const std::string& c) { return runCommand(sim, c); }

    const SideFormat* sidePtr() const { return side.baud ? &side : nullptr; }

    Sim sim;
    double now = 1000.0;
    // How the board side has set the line (baud 0: not known).
    SideFormat side;
};

}  // namespace pdusim::testrig
