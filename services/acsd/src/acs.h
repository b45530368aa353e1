// acsd's logic: the access decision, the configuration check, the card-list
// provisioning of the locks, the door-state events and the exit buttons.
// The service (main.cpp) runs them; what they do to the world goes through
// Ops, so the tests give their own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "pdu/acs_channel.h"
#include "pdu/announced.h"
#include "pdu/acs_doors.h"
#include "pdu/acs_settings.h"
#include "pdu/devices.h"
#include "pdu/inputs_settings.h"
#include "pdu/lockcards.h"

namespace acsd {

struct Ops {
    // The lock commands of the external-devices service, by device index.
    std::function<int(const uint8_t* indexes, uint8_t count)> locksOpen;
    std::function<int(uint8_t index)> lockOpen;
    std::function<int(uint8_t index, uint64_t card, uint32_t type, const char* name)> cardAdd;
    std::function<int(uint8_t index, uint64_t card, uint32_t type)> cardDelete;
    std::function<int(uint8_t index)> cardsClear;
    std::function<int(uint8_t index, uint16_t uri)> assign2FA;
    std::function<int(uint8_t index)> disable2FA;
    std::function<void(const char* text)> trap;  // TrapCode 25, index 0
    std::function<void(int seconds)> sleep;
    std::function<void()> heartbeat;
};

// The settings acsd keeps.
struct Settings {
    AcsConfig acs{};
    DevicesSettings devices{};
    InputsSettingsRecord inputs{};
};

struct Granted {
    uint8_t count = 0;
    uint8_t doors[kAcsMaxDoors] = {};
};

// "(F) ACS: <text>" at info and, with traps on, TrapCode 25.
void acsEventLog(const AcsConfig& config, const Ops& ops, const char* text);

Granted acsRequestProcess(const AcsRequest& request, const Settings& s, const Ops& ops);
// Clears references to devices that are missing or do not fit their role,
// and saves the record when it changed. True when it changed.
bool acsConfigCheck(AcsConfig& config, const InputsSettingsRecord& inputs, const DevicesSettings& devices);

void acsCardsProvision(const AcsConfig& config, const DevicesSettings& devices, const Ops& ops);
void acs2FASync(const AcsConfig& config, const DevicesSettings& devices, const Ops& ops);
void acsInconsistentLocksClear(const AcsConfig& config, const DevicesSettings& devices, const ExtdevReport& extdev,
                               const Ops& ops);

// Logs the events of the changes from previous to current.
void acsDoorEventsLog(const AcsConfig& config, const AcsDoorStates& previous, const AcsDoorStates& current,
                      const Ops& ops);

// After a change of the door list: each door's last states and its broken
// latch follow the door to its new place (the same lock and opening sensor,
// the same name first); a door new to the list starts locked and closed,
// not broken, so nothing it did before is announced again.
void acsDoorHistoryRemap(const AcsDoorConfig (&before)[kAcsMaxDoors], int beforeNum, const AcsConfig& after,
                         AcsDoorStates* previous, AcsDoorStates* current, AcsBrokenDoorsState* block);

// What each door announced (its lock and opening sensor states and whether it
// is broken) and its broken latch, kept beyond the process (pdu/announced.h):
// recorded after each computation's events; taken over once at the start by
// the same door (the same lock and opening sensor), so that a door open,
// unlocked or broken is not announced again by a new process, and one that
// changed while acsd was down is announced once.
void acsDoorHistoryRecord(pdu::AnnouncedRecord& record, const AcsConfig& config, const AcsDoorStates& previous,
                          const AcsBrokenDoorsState& block);
void acsDoorHistoryTake(const pdu::AnnouncedRecord& record, const AcsConfig& config, AcsDoorStates* previous,
                        AcsDoorStates* current, AcsBrokenDoorsState* block);

// Exit buttons: memory holds each door's button state of the previous pass.
void acsExitButtons(const Settings& s, const InputsReport& inputs, uint8_t memory[kAcsMaxDoors], const Ops& ops);

// The first device with the uri (16 bits), or -1.
int deviceIndexByUri(const DevicesSettings& devices, int32_t uri);

}  // namespace acsd
