// The display service in the test's own process: a stepped clock, reports
// written into their segments, settings files written where the service
// reads them (inside the test's sandbox), keys fed as input events.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sandbox_log.h"
#include "displayd.h"
#include "pdu/files.h"
#include "pdu/reports.h"

namespace rig {

class FakePlatform : public displayd::Platform {
public:
    uint64_t now = 5000;
    bool run = true;
    int heartbeats = 0;
    uint64_t slept = 0;
    std::vector<int> backlight;
    // Called on every sleep (a test's hook into the loading screen's wait).
    std::function<void()> onSleep;

    uint64_t monotonicMs() override { return now; }
    void sleepMs(uint32_t ms) override
    {
        now += ms;
        slept += ms;
        if (onSleep) onSleep();
    }
    void heartbeat() override { ++heartbeats; }
    bool running() override { return run; }
    void backlightWrite(int value) override { backlight.push_back(value); }
    int lastBacklight() const { return backlight.empty() ? -1 : backlight.back(); }
};

inline void writeFile(const std::string& path, const std::string& text)
{
    pdu_make_parents(path.c_str());
    std::ofstream(path, std::ios::trunc) << text;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The log once it holds every line sent before the call.
inline std::string syslogText() { return sandbox::logSynced(); }

template <class Report>
void writeReport(ReportType_t type, const Report& report)
{
    ReportShmem h;
    ASSERT_EQ(reportShmemCreate(type, &h), 0);
    reportLockApiInit(type);
    ASSERT_EQ(reportCopyIn(&h, &report, sizeof report), 0);
    reportShmemDeinit(&h);
}

// An own unit of phases x banks with outlets, every breaker on.
inline RelaysReport unitReport(int phases, int banks, int loads)
{
    RelaysReport r{};
    r.num = 1;
    RelaysReportPdu& u = r.pdu[0];
    std::snprintf(u.name, sizeof u.name, "PDU");
    u.phaseNum = uint8_t(phases);
    u.bankNum = uint8_t(banks);
    u.loadNum = uint8_t(loads);
    for (int p = 0; p < phases && p < kRelaysMaxPhases; ++p) {
        u.phases[p].measureIsValid = 1;
        u.phases[p].voltage = 230.0f + float(p);
        u.phases[p].current = 4.0f + float(p);
        u.phases[p].power = 0.9f + 0.1f * float(p);
    }
    for (int b = 0; b < banks && b < kRelaysMaxBanks; ++b) {
        u.banks[b].measureIsValid = 1;
        u.banks[b].energyIsValid = 1;
        u.banks[b].voltage = 229.0f + float(b);
        u.banks[b].current = 2.0f + float(b);
        u.banks[b].power = 0.45f + 0.1f * float(b);
        u.banks[b].activeEnergy = 1000u * uint32_t(b + 1) + 346u;
        u.banks[b].breakerState = BANK_BREAKER_ON;
    }
    for (int l = 0; l < loads && l < kRelaysMaxLoads; ++l) {
        u.loads[l].isOn = l % 4 != 1;
        u.loads[l].current = 0.1f * float(l + 1);
        u.loads[l].power = 0.02f * float(l + 1);
    }
    return r;
}

constexpr const char* kLanJson =
    "{\"activeIfaceNum\":2,\"iface\":["
    "{\"ip\":\"192.168.0.10\",\"mask\":\"255.255.255.0\",\"gate\":\"192.168.0.1\",\"dhcp\":false},"
    "{\"ip\":\"10.1.2.3\",\"mask\":\"255.0.0.0\",\"gate\":\"10.0.0.1\",\"dhcp\":true}],"
    "\"bridged\":false,\"dns\":[\"8.8.8.8\",\"\"]}";

// Settings of a controller without inputs and devices, display on.
inline void writeSettings(int timeout = 5, int rotated = 0)
{
    writeFile(PDU_LAN_CONFIG_PATH, kLanJson);
    writeFile(PDU_INPUTS_CONFIG_PATH, "{\"ob\":[],\"din\":[],\"ain\":[]}");
    writeFile(PDU_MODEL_PARAMS_PATH, "{\"bank\":2,\"max_current_bank\":0,\"max_current_phase\":0}");
    writeFile(PDU_DISPLAY_SETTINGS_PATH,
              "{\"enabled\":1,\"rotated\":" + std::to_string(rotated) +
                  ",\"brightness\":200,\"timeout\":" + std::to_string(timeout) + "}");
}

inline void writeEmptyReports(const RelaysReport& relays)
{
    writeReport(REPORT_TYPE_RELAYS, relays);
    writeReport(REPORT_TYPE_INPUTS, InputsReport{});
    writeReport(REPORT_TYPE_EXTDEV, ExtdevReport{});
}

// A started service: past the loading screen, on the menu.
class Panel {
public:
    explicit Panel(std::string keyPath = "/nonexistent/event0") : d(platform, "", std::move(keyPath)) {}

    bool start()
    {
        if (d.reportsAttach() != 0 || !d.startUp()) return false;
        d.loadingScreenRun();
        d.display.timerHandler();
        return true;
    }

    // n passes of 30 ms; returns false when a pass asked for a reload (the
    // loading screen then runs as the service's outer loop would).
    bool passes(int n)
    {
        bool reloaded = false;
        for (int i = 0; i < n; ++i) {
            platform.now += displayd::timing::kPassMs;
            if (!d.pass()) {
                reloaded = true;
                d.loadingScreenRun();
            }
        }
        d.display.timerHandler();
        return !reloaded;
    }

    void keyEvent(uint16_t code, int value, uint16_t type = EV_KEY)
    {
        input_event ev{};
        ev.input_event_sec = time_t(platform.now / 1000);  // stamped as the key device does
        ev.input_event_usec = suseconds_t(platform.now % 1000 * 1000);
        ev.type = type;
        ev.code = code;
        ev.value = value;
        d.keyInputEvent(ev);
    }

    // A key held for ms, passes running meanwhile, then one pass after the release.
    void press(uint16_t code, int ms = 100)
    {
        keyEvent(code, 1);
        const int n = ms / int(displayd::timing::kPassMs);
        passes(n);
        platform.now += uint64_t(ms) - uint64_t(n) * displayd::timing::kPassMs;
        keyEvent(code, 0);
        passes(1);
    }

    const panel::ObjectInfo* label(const std::string& text) const
    {
        static std::vector<panel::ObjectInfo> objects;
        objects = d.display.objects();
        for (const auto& o : objects)
            if (o.kind == panel::ObjKind::Label && o.text == text) return &o;
        return nullptr;
    }
    bool shows(const std::string& text) const
    {
        const panel::ObjectInfo* o = label(text);
        return o && !o->hidden;
    }
    std::vector<panel::ObjectInfo> frames() const
    {
        // Selection frames: bars that are not 64x2 rules or 64x6 load bars.
        std::vector<panel::ObjectInfo> out;
        for (const auto& o : d.display.objects())
            if (o.kind == panel::ObjKind::Bar && o.h != 2 && o.h != 6) out.push_back(o);
        return out;
    }

    FakePlatform platform;
    displayd::Displayd d;
};

}  // namespace rig
