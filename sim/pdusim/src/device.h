// Device models on a simulated serial line.
//
// A device sees request PDUs (function code and data, address and CRC already
// stripped by the bus) and returns the answer PDU, or nothing to stay silent.
// Register devices get the standard read/write functions for free and only
// describe their register map.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modbus.h"

namespace pdusim {

enum class Space { Input, Holding };

// Result of a control-side field access.
struct FieldResult {
    bool ok = true;
    std::string text;  // value on success, error text otherwise
    static FieldResult fail(std::string t) { return {false, std::move(t)}; }
    static FieldResult value(std::string t) { return {true, std::move(t)}; }
};

class Device {
public:
    Device(std::string id, std::string type) : id_(std::move(id)), type_(std::move(type)) {}
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& id() const { return id_; }
    const std::string& type() const { return type_; }

    // Current bus address (it may move: cascade addressing, address registers).
    virtual uint8_t address() const = 0;
    virtual bool answersAt(uint8_t addr) const { return addr == address(); }

    // One request. `now` is monotonic seconds.
    virtual std::optional<Bytes> handle(const Bytes& pdu, bool broadcast, double now) = 0;

    // Control side. `info` lists the device as key=value words.
    virtual std::string info(double now);
    virtual FieldResult get(const std::string& field, double now);
    virtual FieldResult set(const std::string& field, const std::string& value, double now);
    // Register view without side effects; nullopt when the register is not mapped.
    virtual std::optional<uint16_t> peek(Space, uint16_t, double) { return std::nullopt; }
    // Power returns after a loss: what the device keeps only while powered
    // starts over (what survives is each model's choice).
    virtual void powerUp(double /*now*/) {}

    bool plugged = true;
    // The speed the device talks at, when it is its own and not the line's (0):
    // it hears only frames sent at that speed, 8N1.
    int baud = 0;
    // Requests addressed to it that it still misses before its cable is back
    // (`dev unplug ... --for N`), so a test can count failures exactly.
    int missNext = 0;

protected:
    // Firmware-update target (the transfer of pdu/devupdate.h): start, blocks
    // and finish at holding 0x7F00 and 0x7F08; nullopt for other requests.
    std::optional<Bytes> updateHandle(const Bytes& pdu, double now);
    // The device takes a whole image: its new version, then it powers up.
    virtual void firmwareTaken(int major, int minor, double now)
    {
        (void)major;
        (void)minor;
        powerUp(now);
    }
    // " update=idle|<blocks>/<count>|done|failed" for info lines.
    std::string updateText() const;
    // "update_fail_at": the device goes silent when that block arrives (-1 never).
    std::optional<FieldResult> updateSet(const std::string& field, const std::string& value);

private:
    struct Update {
        bool active = false;
        int version = 0;  // major << 8 | minor
        int blocks = 0;
        int received = 0;
        std::string last = "idle";
        int failAt = -1;
    } update_;
    std::string id_;
    std::string type_;
};

// A device whose functions are the standard register reads and writes.
class RegisterDevice : public Device {
public:
    using Device::Device;

    std::optional<Bytes> handle(const Bytes& pdu, bool broadcast, double now) override;
    std::optional<uint16_t> peek(Space s, uint16_t reg, double now) override;
    FieldResult set(const std::string& field, const std::string& value, double now) override;

    // Pinned registers: a read returns the pinned value whatever the model says
    // (for odd values a model would not produce by itself).
    void pin(Space s, uint16_t reg, uint16_t value) { pins_[key(s, reg)] = value; }
    void unpin(Space s, uint16_t reg) { pins_.erase(key(s, reg)); }
    void unpinAll() { pins_.clear(); }

protected:
    // Brings time-driven state (energies, delayed relays) up to `now`.
    virtual void advance(double /*now*/) {}
    // 0 and the value, or an exception code.
    virtual uint8_t readReg(Space s, uint16_t reg, uint16_t& value, double now) = 0;
    // Checked for every register of a write before any is changed.
    virtual uint8_t checkWrite(uint16_t reg, uint16_t value, double now) = 0;
    // Applies one register; may still refuse (0 or an exception code).
    virtual uint8_t writeReg(uint16_t reg, uint16_t value, bool broadcast, double now) = 0;
    // Called once after a whole write request was applied.
    virtual uint8_t afterWrite(uint16_t /*first*/, uint16_t /*count*/, bool /*broadcast*/, double /*now*/) { return 0; }
    // Text of the report-server-id answer.
    virtual std::string serverIdText() const { return type(); }
    // Functions beyond the register ones (nullopt: illegal function).
    virtual std::optional<Bytes> handleOther(const Bytes& /*pdu*/, bool /*broadcast*/, double /*now*/)
    {
        return std::nullopt;
    }

    static Bytes exception(uint8_t fc, uint8_t code) { return Bytes{uint8_t(fc | 0x80), code}; }

private:
    static uint32_t key(Space s, uint16_t reg) { return (s == Space::Input ? 0x10000u : 0u) | reg; }
    std::optional<Bytes> readRegs(uint8_t fc, Space s, const Bytes& pdu, double now);
    std::map<uint32_t, uint16_t> pins_;
};

// Small parsing helpers for control values.
std::optional<double> parseNumber(const std::string& s);
std::optional<long> parseInt(const std::string& s);  // decimal or 0x hex
std::string fmt(double v);

}  // namespace pdusim
