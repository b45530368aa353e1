// External RS-485 devices of the controller's serial lines, each as it
// answers on the wire (register maps of the devices, not of their drivers):
//
//   conditioner  air conditioner, model 0 or model 1 register map
//   thermostat   climate controller (status block sized by its firmware)
//   expander     I/O expander EXMIX14, EXDIN16 or EXDIO08
//   doorhub      door hub; a card lock or keypad panel may sit behind it and
//                answers at the hub's addrShift plus its offset register
//   keypad       keypad panel (display registers, PIN register)
//   cardlock     card-reader lock (cards, events, door contact)
//   regdev       a plain register device for script devices: coils,
//                discrete inputs, holding and input registers 0-255; a frame
//                of any other function is echoed as it came
//
// Every model takes "h.<reg>" and "i.<reg>" in `dev get|set` (holding and
// input registers as they read), "write_fail 1" (every write answered with
// exception 4), "read_fail <reg>" (every read taking that register answered
// with exception 4; -1 ends it) and its own named fields (see info).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>

#include "device.h"

namespace pdusim {

// Registers in a map; a model says which are there and which take writes.
class MapDevice : public RegisterDevice {
public:
    MapDevice(std::string id, std::string type, uint8_t address)
        : RegisterDevice(std::move(id), std::move(type)), address_(address)
    {
    }

    uint8_t address() const override { return address_; }
    void setAddress(uint8_t a) { address_ = a; }
    std::string info(double now) override;
    FieldResult get(const std::string& field, double now) override;
    FieldResult set(const std::string& field, const std::string& value, double now) override;

    uint16_t& reg(Space s, uint16_t r) { return regs_[key(s, r)]; }
    uint16_t regValue(Space s, uint16_t r) const;

protected:
    virtual bool mapped(Space s, uint16_t r) const = 0;
    virtual bool writable(uint16_t r) const = 0;
    // A named field of the model; nullopt when the name is not the model's.
    virtual std::optional<FieldResult> setNamed(const std::string&, long, double) { return std::nullopt; }
    virtual std::optional<std::string> getNamed(const std::string&, double) { return std::nullopt; }
    virtual std::string infoNamed(double) { return ""; }
    // After one register was stored by a write (FC 6 or 16).
    virtual void written(uint16_t, uint16_t, double) {}

    uint8_t readReg(Space s, uint16_t r, uint16_t& value, double now) override;
    uint8_t checkWrite(uint16_t r, uint16_t value, double now) override;
    uint8_t writeReg(uint16_t r, uint16_t value, bool broadcast, double now) override;

    bool writeFail_ = false;
    int readFailAt_ = -1;  // a read that takes this register is answered with exception 4
    int writes_ = 0;       // registers stored by writes

private:
    static uint32_t key(Space s, uint16_t r) { return (s == Space::Input ? 0x10000u : 0u) | r; }
    uint8_t address_;
    std::map<uint32_t, uint16_t> regs_;
};

class Conditioner : public MapDevice {
public:
    Conditioner(std::string id, uint8_t address, int model);
    int model() const { return model_; }

protected:
    bool mapped(Space s, uint16_t r) const override;
    bool writable(uint16_t r) const override;
    std::optional<FieldResult> setNamed(const std::string& f, long v, double now) override;
    std::string infoNamed(double) override;
    void written(uint16_t r, uint16_t v, double now) override;

private:
    int model_;
};

class Thermostat : public MapDevice {
public:
    Thermostat(std::string id, uint8_t address, uint16_t version, uint16_t version2);

protected:
    bool mapped(Space s, uint16_t r) const override;
    bool writable(uint16_t r) const override;
    std::optional<FieldResult> setNamed(const std::string& f, long v, double now) override;
    std::string infoNamed(double) override;
    void written(uint16_t r, uint16_t v, double now) override;

private:
    int searches_ = 0;  // 1-Wire searches asked for (register 14)
};

class Expander : public MapDevice {
public:
    enum Model { kExmix14 = 0, kExdin16 = 1, kExdio08 = 2 };
    Expander(std::string id, uint8_t address, Model model);
    // Also at 255: the address a factory reset is sent to.
    bool answersAt(uint8_t addr) const override { return addr == address() || addr == 255; }

protected:
    bool mapped(Space s, uint16_t r) const override;
    bool writable(uint16_t r) const override;
    std::optional<FieldResult> setNamed(const std::string& f, long v, double now) override;
    std::string infoNamed(double) override;
    void written(uint16_t r, uint16_t v, double now) override;
    uint8_t checkWrite(uint16_t r, uint16_t value, double now) override;

private:
    Model model_;
    int outputWrites_ = 0;
    int resets_ = 0;
};

class Doorhub : public MapDevice {
public:
    Doorhub(std::string id, uint8_t address, uint16_t sw, uint16_t hw);
    uint8_t addrShift() const { return uint8_t(regValue(Space::Holding, 0x00C8)); }
    uint8_t lockAddr() const { return uint8_t(regValue(Space::Holding, 0x00C9)); }
    uint8_t displayAddr() const { return uint8_t(regValue(Space::Holding, 0x00CA)); }

protected:
    void advance(double now) override;
    bool mapped(Space s, uint16_t r) const override;
    bool writable(uint16_t r) const override;
    std::optional<FieldResult> setNamed(const std::string& f, long v, double now) override;
    std::string infoNamed(double) override;
    void written(uint16_t r, uint16_t v, double now) override;

private:
    double searchEnd_ = -1;  // monotonic seconds; -1 no search running
    double searchTime_ = 3;  // how long a search runs
    uint16_t searchOutcome_ = 2;
    double counterBase_ = -1;  // the counter counts seconds from here (-1: from the first request)
    uint32_t counterStart_ = 10;
};

// A device on a door hub's secondary bus: its address is the hub's addrShift
// plus the hub's offset register for it (when it has a hub).
class BehindHub {
public:
    void attach(Doorhub* hub, bool lock)
    {
        hub_ = hub;
        lock_ = lock;
    }
    bool behind() const { return hub_ != nullptr; }
    uint8_t hubAddress(uint8_t own) const
    {
        if (!hub_) return own;
        return uint8_t(hub_->addrShift() + (lock_ ? hub_->lockAddr() : hub_->displayAddr()));
    }

private:
    Doorhub* hub_ = nullptr;
    bool lock_ = false;
};

class Keypad : public MapDevice, public BehindHub {
public:
    Keypad(std::string id, uint8_t address) : MapDevice(std::move(id), "keypad", address) {}
    uint8_t address() const override { return hubAddress(MapDevice::address()); }

protected:
    bool mapped(Space s, uint16_t r) const override;
    bool writable(uint16_t r) const override;
    uint8_t checkWrite(uint16_t r, uint16_t value, double now) override;
    std::optional<FieldResult> setNamed(const std::string& f, long v, double now) override;
    std::string infoNamed(double) override;
    void written(uint16_t r, uint16_t v, double now) override;

private:
    bool refuseClear_ = false;
    int clears_ = 0;
};

class CardLock : public MapDevice, public BehindHub {
public:
    CardLock(std::string id, uint8_t address, uint16_t firmware, uint16_t modelCode);
    uint8_t address() const override { return hubAddress(MapDevice::address()); }

protected:
    void advance(double now) override;
    bool mapped(Space s, uint16_t r) const override;
    bool writable(uint16_t r) const override;
    uint8_t checkWrite(uint16_t r, uint16_t value, double now) override;
    uint8_t afterWrite(uint16_t first, uint16_t count, bool broadcast, double now) override;
    std::optional<FieldResult> setNamed(const std::string& f, long v, double now) override;
    std::optional<std::string> getNamed(const std::string& f, double now) override;
    std::string infoNamed(double) override;
    void written(uint16_t r, uint16_t v, double now) override;

private:
    void counts();
    void swipe(uint16_t code, uint32_t card);
    // Cards by number and kind: 12 word-written (types 1 and 2), 3 and 4 framed.
    std::set<std::pair<uint32_t, int>> cards_;
    double unlockedUntil_ = -1;
    int opens_ = 0;
    uint16_t eventCode_ = 2;
};

class RegDev : public MapDevice {
public:
    RegDev(std::string id, uint8_t address) : MapDevice(std::move(id), "regdev", address) {}

protected:
    bool mapped(Space, uint16_t r) const override { return r < 256; }
    bool writable(uint16_t r) const override { return r < 256; }
    std::optional<FieldResult> setNamed(const std::string& f, long v, double now) override;
    std::optional<std::string> getNamed(const std::string& f, double now) override;
    std::string infoNamed(double) override;
    std::optional<Bytes> handleOther(const Bytes& pdu, bool broadcast, double now) override;

private:
    bool coils_[256] = {};
    bool discrete_[256] = {};
    int echoed_ = 0;
};

}  // namespace pdusim
