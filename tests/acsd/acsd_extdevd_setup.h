// The setup acsd's tests and benchmark with extdevd share: pdusim's line 2
// with a door hub and the card lock behind it, a second hub with the keypad
// panel; the devices settings naming them; one door "d" (readers: the panel
// and the lock; lock: the card lock; opening sensor: the first hub's door
// contact) and user u with PIN 1234 and card 1001.
#pragma once

#include <stdio.h>

#include "extdevd_harness.h"
#include "pdu/lockcards.h"
#include "pdu/sensors.h"

namespace acsd_extdevd {

using namespace extdevd_e2e;

inline const char* kScenario = R"({"lines": [
  {"line": 2, "device": "/dev/ttyS2", "baud": 9600, "pacing": true, "devices": [
    {"type": "doorhub", "id": "hubA", "address": 1, "sw": 263},
    {"type": "doorhub", "id": "hubB", "address": 2, "sw": 262},
    {"type": "cardlock", "id": "lock", "address": 9, "hub": "hubA"},
    {"type": "keypad", "id": "pad", "address": 9, "hub": "hubB"}]},
  {"line": 3, "device": "/dev/ttyS3", "baud": 19200},
  {"line": 4, "device": "/dev/ttyS4", "baud": 9600}]})";

constexpr SensorUri kHubA = 1, kLock = 3;
constexpr int kLockAddress = 51;  // hub index 0 shifts by 50, the lock sits at 1 behind it
inline const std::string kCards = std::string(PDU_LOCK_CARDS_DIR) + "/lockA.json";
inline const std::string kAcs = std::string(kSettings) + "/acs.json";

// Written whole: acsd never reads half a file.
inline void writeAtomic(const std::string& path, const std::string& text)
{
    writeFile(path + ".tmp", text);
    ::rename((path + ".tmp").c_str(), path.c_str());
}

// User userName (PIN 1234, card 1001) and `more` users with cards 5000...
inline void writeAcs(const std::string& userName, int more = 0)
{
    const std::string door = std::to_string(doorhubDoorUriGet(kHubA));
    std::string users = R"({"name":")" + userName + R"(","cardID":1001,"cardType":1,"password":"1234","zones":[0]})";
    for (int i = 0; i < more; ++i)
        users += R"(,{"name":"p)" + std::to_string(i) + R"(","cardID":)" + std::to_string(5000 + i) +
            R"(,"cardType":1,"password":"","zones":[0]})";
    writeAtomic(kAcs,
                R"({"traps":true,"doors":[{"name":"d","readers":[4,3],"lock":3,"sensor":)" + door +
                    R"(,"hasButton":false,"button":-1,"device2FA":-1}],"doorGroups":[],)"
                    R"("zones":[{"name":"z","doors":[0],"doorGroups":[]}],"users":[)" +
                    users + "]}");
}

// Writes of the open value to the lock's open register.
inline int openWrites(const std::vector<Frame>& log)
{
    int n = 0;
    for (const Frame& f : log) {
        if (f.in && hexByte(f.hex, 0) == kLockAddress && hexByte(f.hex, 1) == 6 && hexByte(f.hex, 2) == 0x20 &&
            hexByte(f.hex, 3) == 0x04 && hexByte(f.hex, 5) == 0x33) {
            ++n;
        }
    }
    return n;
}

// The devices, their settings and the access-control settings, before
// extdevd and acsd start.
inline void writeSetup()
{
    writeSerial(serialSettings());
    writeDevices({"Hub A;1;1;0;0;1;2;10;2", "Hub B;1;2;0;0;1;2;10;2", "Lock;1;3;1;1;1;2;4;2", "Pad;1;4;0;0;0;2;5;2"});
    writeTemplate(1, R"({"id":1,"baud":9600,"lockAddr":1,"displayAddr":2,"devicesBaud":19200})");
    writeTemplate(2, R"({"id":2,"baud":9600,"lockAddr":1,"displayAddr":3,"devicesBaud":19200})");
    writeTemplate(3, R"({"id":1,"open_timeout":8,"cards":"lockA.json","dh":1,"device2FA":-1})");
    writeTemplate(4, R"({"addr":1,"dh":2,"fields":[{"type":"sens","icon":"power","uri":-1}]})");
    writeFile(kCards, R"({"cards":[]})");
    writeAcs("u");
}

}  // namespace acsd_extdevd
