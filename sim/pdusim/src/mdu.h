// Metering and switching module (MDU) of a power unit, as it answers on the
// internal bus: identity, relays, per-channel measurements and energies,
// outlet indication, cascade addressing, the display registers and, for the
// first module of a cascaded unit, the unit's configuration area behind the
// access key.
#pragma once

#include <array>
#include <map>
#include <set>
#include <string>

#include "device.h"

namespace pdusim {

struct MduModel {
    uint8_t relays = 0;
    uint8_t channels = 0;
    bool display = false;
    bool bankMeter = false;
};

// A module reporting family 0 is a family-11 module: layout and name of family 11.
inline int mduEffectiveFamily(int family) { return family == 0 ? 11 : family; }
// What a module of this family and variant carries.
MduModel mduModelOf(int family, int variant);
// Printed model name ("MM17.00M52", "MM01.11M4", "MM21.00M1"; family 0 as 11).
std::string mduModelName(int family, int variant);

struct MduConfig {
    std::string id;
    int family = 17;
    int variant = 22;
    MduModel model;  // usually mduModelOf(family, variant)
    int swMajor = 1, swMinor = 31;
    // Own-unit modules sit at a factory address that never moves; modules of a
    // cascaded unit answer at base + slot, base being 224 until addressed.
    bool fixedAddress = true;
    uint8_t address = 1;  // fixed modules
    uint8_t slot = 0;     // cascaded modules
    uint8_t base = 224;
    uint8_t unitId = 0;
    bool unitConfig = false;  // carries the unit's configuration area
    uint32_t accessKey = 0;
    double relayDelay = 0;   // seconds from a relay write to the new state
    bool accumulate = true;  // energies follow the active power
};

struct MduChannel {
    double voltage = 230.0;        // V
    double current = 0.0;          // A
    double pf = 1.0;               // active / apparent
    double energy[3] = {0, 0, 0};  // Wh: active, reactive, apparent
};

// One unit's configuration area, kept by its first module; the key and its
// gate are every module's own.
struct UnitConfigArea {
    std::array<uint8_t, 52> model{};     // model text
    std::array<uint16_t, 0x92> calib{};  // 0x2A00..0x2A91
    std::array<uint16_t, 20> sockets{};  // 0x4000..0x4013, as committed
    std::array<uint16_t, 20> staged{};   // as last written, until the commit
    uint16_t keyHi = 0, keyLo = 0;
    double gateUntil = -1;
    int commits = 0;
};

class Mdu : public RegisterDevice {
public:
    explicit Mdu(const MduConfig& cfg);

    uint8_t address() const override;
    std::string info(double now) override;
    FieldResult get(const std::string& field, double now) override;
    FieldResult set(const std::string& field, const std::string& value, double now) override;

    MduChannel& channel(int i) { return ch_[i]; }
    void setRelay(int i, bool on)
    {
        relayState_[i] = relayTarget_[i] = on;
        relayAt_[i] = -1;
    }
    // The state relay i takes at power-up (and now).
    void setPowerUpRelay(int i, bool on)
    {
        powerUpRelays_[i] = on;
        setRelay(i, on);
    }
    void powerUp(double now) override;
    void firmwareTaken(int major, int minor, double now) override;
    UnitConfigArea& unitArea() { return area_; }
    const MduConfig& config() const { return cfg_; }
    std::string panelText();

    // Seconds the gate stays open after the access key was written.
    static constexpr double kGateOpenSeconds = 5.0;

protected:
    void advance(double now) override;
    uint8_t readReg(Space s, uint16_t reg, uint16_t& value, double now) override;
    uint8_t checkWrite(uint16_t reg, uint16_t value, double now) override;
    uint8_t writeReg(uint16_t reg, uint16_t value, bool broadcast, double now) override;
    uint8_t afterWrite(uint16_t first, uint16_t count, bool broadcast, double now) override;
    std::string serverIdText() const override;

private:
    bool energySupported() const;
    int family() const { return mduEffectiveFamily(cfg_.family); }
    bool hasSecondBlock() const { return cfg_.model.channels > 0 && family() > 11; }
    uint16_t relayControlBase() const { return cfg_.model.relays < 4 ? 0x0005 : 0x0500; }
    uint16_t relayStateBase() const { return family() == 11 ? 0x0015 : 0x0500; }
    double effCurrent(int i) const;
    double activeKw(int i) const;
    double apparentKva(int i) const;
    double reactiveKvar(int i) const;
    uint16_t powerWord(int chIdx, int quantity) const;
    bool isPanelReg(uint16_t reg) const;
    bool isAreaReg(uint16_t reg) const;
    bool gated(uint16_t reg) const;
    bool gateOpen(double now) const { return now < area_.gateUntil; }
    uint16_t panelReg(uint16_t reg) const;
    // The entry (index, 0, "no name") that closes a sensor-list push.
    static bool isListEnd(const std::array<uint16_t, 7>& e);

    MduConfig cfg_;
    std::array<MduChannel, 6> ch_{};
    std::array<uint8_t, 6> relayState_{};
    std::array<uint8_t, 6> relayTarget_{};
    std::array<double, 6> relayAt_{};
    std::array<uint8_t, 6> powerUpRelays_{};
    double lastAdvance_ = -1;
    uint16_t baseReg_;
    uint16_t unitIdReg_;
    // Display.
    uint16_t displayStatus_ = 1;   // bit 0: wants a full resend (set at power-up)
    uint16_t displayPage_ = 0x0E;  // what the shown pages want (bits 1-3)
    std::map<uint16_t, uint16_t> panel_;
    std::map<int, std::array<uint16_t, 4>> sensorValues_;
    std::map<int, std::array<uint16_t, 7>> sensorList_;
    std::set<int> pushed_;  // list entries written since the last end entry
    std::map<int, std::array<uint16_t, 4>> outlets_;
    int panelWrites_ = 0;
    // Outlet indication.
    uint16_t indicationMode_ = 0;
    std::array<uint16_t, 12> indication_{};
    UnitConfigArea area_;
    int energyResets_ = 0;
};

}  // namespace pdusim
