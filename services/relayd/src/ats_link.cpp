#include "ats_link.h"

#include <arpa/inet.h>
#include <syslog.h>

#include <cstdio>
#include <string>
#include <cstring>
#include <ctime>

#include "bus.h"
#include "cascade.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/sensors.h"
#include "pdu/service.h"
#include "pdu/model.h"
#include "pdu/status.h"
#include "pdu/trap.h"
#include "rawframe.h"
#include "requests.h"
#include "timing.h"

namespace relayd {

namespace {

constexpr uint16_t kRegVersions = 0x2008;  // input, 2 registers
constexpr uint16_t kRegTestCode = 0x7E57;
constexpr uint16_t kRegButtons = 0x7E58;
constexpr uint16_t kTestCodeFirst = 0xB720;
constexpr int kProbeTries = 5;
constexpr float kOwnProtectionMargin = 0.8f;  // A below i_critical while bank 1 is critical

int anyAnswer(void*, const uint8_t*, int) { return 1; }

// relayd's own fields of the stored settings (the switch's software version,
// the current limits it drives from the LED levels, and the priority line
// when it was turned at the switch) go onto the file as it is now, under its
// change lock: the web and the console change the others at any time. Our
// save is no change to apply, unless another writer's change came before it
// that relayd has not applied yet: then the next look at the file applies
// the whole of it.
void save(const AtsConfig& config, bool priorLine, const char* saving, const char* failed)
{
    std::lock_guard lock(ctx().configLock);
    if (saving != nullptr) syslog(LOG_INFO, saving, config.version);
    // Held through the change stamp's update: nobody saves between this look,
    // our save and the update.
    SettingsChangeLock change(PDU_INTERNAL_ATS_CONFIG_PATH);
    if (!change.held()) {
        syslog(LOG_ERR, "%s", failed);
        return;
    }
    const bool others = checkInternalAtsSettingsChanged() != 0;
    InternalAtsSettingsRecord now;
    const int rc = settingsChange(
        PDU_INTERNAL_ATS_CONFIG_PATH, &now, internalAtsConfigLoad,
        [&](InternalAtsSettingsRecord& r) {
            AtsConfig& to = r.atsConfig;
            std::memcpy(to.version, config.version, sizeof to.version);
            to.current_max = config.current_max;
            to.current_warn = config.current_warn;
            if (priorLine) to.priorLine = config.priorLine;
        },
        internalAtsConfigSave);
    if (rc != 0) syslog(LOG_ERR, "%s", failed);
    if (others) {
        settingsInternalAtsLastChangeReset();
    } else {
        settingsInternalAtsLastChangeUpdate();
    }
}

uint8_t prefixLength(const char* mask)
{
    in_addr a{};
    if (inet_pton(AF_INET, mask, &a) != 1) return 0;
    uint32_t m = ntohl(a.s_addr);
    uint8_t n = 0;
    while (n < 32 && (m & (0x80000000u >> n))) ++n;
    return n;
}

// The display's network data: the first interface's addresses.
void displayFill(CpduRecord* unit, TransferSwitchContext* c)
{
    LanConfig lan{};
    lanConfigGet(&lan);
    const LanIfaceConfig& i = lan.iface[0];
    uint8_t* d = c->displayData;
    std::memset(d, 0, sizeof c->displayData);
    inet_pton(AF_INET, i.ip, d);
    inet_pton(AF_INET, i.gw, d + 4);
    d[8] = prefixLength(i.mask);
    char v6[sizeof i.ipv6 + 1] = {}, gw6[sizeof i.ipv6gw + 1] = {};
    std::memcpy(v6, i.ipv6, sizeof i.ipv6);
    std::memcpy(gw6, i.ipv6gw, sizeof i.ipv6gw);
    inet_pton(AF_INET6, v6, d + 9);
    inet_pton(AF_INET6, gw6, d + 25);
    d[41] = i.ipv6mask;
    c->displayFlags = (uint8_t)((unit->banks[0].breakerState == BANK_BREAKER_TRIPPED ? 1 : 0) |
                                (unit->banks[1].breakerState == BANK_BREAKER_TRIPPED ? 2 : 0));
}

uint32_t rate(const CpduRecord* unit, const BusModule* m)
{
    if (!m->online) return PDU_STATUS_WARNING;
    uint32_t flags = m->ats.state.alarmFlags;
    uint32_t status = flags == 0 ? PDU_STATUS_NORMAL : (flags & 0xFF) ? PDU_STATUS_ALARM : PDU_STATUS_WARNING;
    if (!m->ocpEnabled) {
        float critical = unit->ledLevels[0].i_critical, current = m->ats.state.output_current;
        if (current > critical ||
            (unit->banks[0].status == PDU_STATUS_ALARM && current > critical - kOwnProtectionMargin))
            status = PDU_STATUS_ALARM;
    }
    return status;
}

void notify(const BusModule* m, const char* text)
{
    pduEventLog(LOG_INFO, "%s", text);
    if (m->traps) trapSend(TRAP_INTERNAL_ATS, 0, text);
}

}  // namespace

void internalAtsSetup(BusModule* m, const InternalAtsSettingsRecord& s)
{
    m->kind = MODULE_INTERNAL_ATS;
    m->address = kInternalAtsAddress;
    m->bankMeter = 1;
    m->online = 1;
    m->traps = s.traps;
    m->emails = s.emails;
    m->ocpEnabled = s.ocp_enabled;
    m->ats.config = s.atsConfig;
    std::snprintf(m->name, sizeof m->name, "ATS");
}

void internalAtsInit(BusModule* m)
{
    m->atsStatus = PDU_STATUS_NORMAL;
    m->failCount = 0;
    m->lastProbe = 0;
    m->swChecked = 0;
    m->modelSent = 0;
    m->lastAnswer = 0;
    if (!m->atsOpen) m->atsOpen = atsInit(&m->ats, m->address, 1) == 0;
}

void internalAtsDeinit(BusModule* m)
{
    atsDeinit(&m->ats);
    m->atsOpen = 0;
}

void internalAtsPoll(CpduRecord* unit, BusModule* m)
{
    TransferSwitchContext& c = m->ats;
    uint32_t before = m->atsStatus;
    // The limits follow the unit's LED levels (banks 1 and 2 together on a
    // unit with more banks); the switch's own protection only when enabled.
    float critical = unit->ledLevels[0].i_critical, warning = unit->ledLevels[0].i_warning;
    if (unit->bankNum() > 1) {
        critical += unit->ledLevels[1].i_critical;
        warning += unit->ledLevels[1].i_warning;
    }
    c.config.current_max = m->ocpEnabled ? critical : 0.0f;
    c.config.current_warn = warning;
    AtsConfig kept = c.config;
    c.configKnown = 1;  // relayd's settings are what the switch is driven to
    if (!m->swChecked && atsReadSW(&c) == ATS_OP_READ) {
        m->swChecked = 1;
        if (transfer::swOlderThan(c.config.version, "1.9")) {
            pduEventLog(LOG_ERR, "Internal ATS has old sw version: %s", c.config.version);
            unit->atsSwNew = 0;
        }
        if (std::strncmp(c.config.version, kept.version, sizeof kept.version) != 0) {
            std::memcpy(kept.version, c.config.version, sizeof kept.version);
            save(kept, false, "Saving internal ATS config (SW %s)", "Can't save internal ATS config (with sw)");
            c.config = kept;
        }
    }
    int rc = atsSync(&c);
    if (rc == ATS_POLLED || rc == ATS_POLLED_CONFIG) {
        m->failCount = 0;
        m->lastAnswer = time(nullptr);
        m->online = 1;  // back (after a probe) only with a fresh state
        if (rc == ATS_POLLED_CONFIG && kept.toggle_prior_on_disp && kept.priorLine != c.config.priorLine) {
            save(c.config, true, "Saving internal ATS config", "Can't save internal ATS config");
        }
    } else if (!m->online) {
        // Probed but this poll unanswered: still lost, probed again later.
    } else if (m->failCount < timing::kLostAfterFailures) {
        ++m->failCount;
    } else {
        syslog(LOG_ERR, "Internal ATS connection lost");
        m->lastProbe = monotonicNow();
        m->online = 0;
        m->failCount = 0;
    }
    if (m->online) {
        displayFill(unit, &c);
        atsDisplayDataSend(&c);
        if (!m->modelSent && atsPduModelSend(&c, unit->model) == ATS_OP_DONE) m->modelSent = 1;
    }
    m->atsStatus = rate(unit, m);
    DeviceLogMessage msg;
    while (logMessagePop(&c.messages, &msg)) {
        char text[256];
        std::snprintf(text, sizeof text, "INTERNAL ATS: %.*s", (int)sizeof msg.text, msg.text);
        pduEventLog(LOG_INFO, "%s", text);
        if (m->traps && msg.trap) trapSend(TRAP_INTERNAL_ATS, 0, text);
    }
    if (m->atsStatus != before) {
        char description[128] = {};
        if (m->online)
            internalAtsMsrGet(0, &c.state, description, 127);
        else
            std::snprintf(description, sizeof description, "%s", internalAtsMsgGet(1, &c.state, LANG_EN));
        char text[256];
        std::snprintf(text, sizeof text, "INTERNAL ATS:%s -> %s, %s", pduDecodeStatus((PduStatus_t)before),
                      pduDecodeStatus((PduStatus_t)m->atsStatus), description);
        notify(m, text);
    }
}

bool internalAtsReconnect(BusModule* m)
{
    int64_t now = monotonicNow();
    if (now - m->lastProbe <= timing::kReprobeIntervalS) return false;
    m->lastProbe = now;
    if (!internalAtsProbe(m->address, nullptr)) return false;
    m->failCount = 0;
    return true;
}

int internalAtsProbe(uint8_t address, ProgressFn progress)
{
    void* dev = bus().deviceAdd(address, nullptr);
    if (dev == nullptr) return 0;
    bus().deviceAddReadTask(dev, 4, kRegVersions, 2, anyAnswer);
    int found = 0;
    for (int t = 0; t < kProbeTries && !found; ++t) {
        found = bus().deviceRun(dev) == 1;
        if (progress) progress();
    }
    bus().deviceRemove(dev);
    return found;
}

BusModule* internalAtsModule()
{
    if (ctx().cpduCount == 0) return nullptr;
    CpduRecord& own = ctx().units[0];
    if (own.moduleNum == 0 || own.modules[0].kind != MODULE_INTERNAL_ATS) return nullptr;
    return &own.modules[0];
}

void internalAtsSettingsApply(const InternalAtsSettingsRecord& s)
{
    BusModule* m = internalAtsModule();
    if (m == nullptr) return;
    // With the priority toggle on the switch may change the line itself: a
    // new line from the settings goes out at once, not compared next poll.
    if (m->ats.config.toggle_prior_on_disp && s.atsConfig.priorLine != m->ats.config.priorLine &&
        atsChangePrior(&m->ats, s.atsConfig.priorLine) != ATS_OP_DONE)
        syslog(LOG_ERR, "Can't change ATS prior line");
    m->traps = s.traps;
    m->emails = s.emails;
    m->ocpEnabled = s.ocp_enabled;
    m->ats.config = s.atsConfig;
}

ChannelMeasure internalAtsMeasure(const BusModule* m)
{
    ChannelMeasure out{};
    const AtsState& s = m->ats.state;
    if (s.activeLine == ATS_ACTIVE_LINE_A || s.activeLine == ATS_ACTIVE_LINE_B) {
        out.current = s.output_current;
        out.power = (float)s.totalPower / 1000.0f;
        out.voltage = s.activeLine == ATS_ACTIVE_LINE_A ? s.a_voltage : s.b_voltage;
    }
    out.timestamp = (time_t)m->lastAnswer;
    return out;
}

namespace {

// The test mode's key, then a step's code (or 0 to end it); answers unread.
void testCodeSend(uint16_t code)
{
    uint32_t key = cpduAccessKey();
    rawframe::sendOnce(bus(), rawframe::writeSingle(kInternalAtsAddress, kRegAccessKey, (uint16_t)(key >> 16)));
    rawframe::sendOnce(bus(), rawframe::writeSingle(kInternalAtsAddress, kRegAccessKey + 1, (uint16_t)key));
    rawframe::sendOnce(bus(), rawframe::writeSingle(kInternalAtsAddress, kRegTestCode, code));
}

// The pressed button's value, -1 when the answer is not usable.
int buttonsRead()
{
    uint8_t answer[16];
    rawframe::Frame f = rawframe::readRegisters(kInternalAtsAddress, rawframe::kReadInput, kRegButtons, 1);
    int n = rawframe::exchange(bus(), f, answer, sizeof answer, 1);
    if (n < 7 || !rawframe::answerGood(answer, n) || answer[2] < 2) return -1;
    return answer[3] << 8 | answer[4];
}

}  // namespace

void atsButtonsTest(const RelaysRequest& r, ProgressFn progress)
{
    std::string reply = clientQueueName(r.replyQueue);
    CpduRecord* own = ctx().cpduCount > 0 ? &ctx().units[0] : nullptr;
    if (own == nullptr || !(own->modelFlags() & kModelHasAts)) {
        responseSend(reply.c_str(), RelaysResponse{RELAYS_RESP_ATS_TEST_FAILED, 0, 0});
        return;
    }
    Context& c = ctx();
    std::lock_guard lock(c.busLock);
    bool passed = true, ended = false;
    for (int step = 1; step <= 3 && !ended; ++step) {
        const uint16_t code = (uint16_t)(kTestCodeFirst + step - 1);
        const int expected = 1 << (step - 1);
        testCodeSend(code);
        bool done = false;
        for (int poll = 0; poll < timing::kButtonsTestPolls && !done; ++poll) {
            if (!pdu::Service::running()) {
                passed = false;
                ended = true;
                break;
            }
            int value = buttonsRead();
            if (value == expected) {
                syslog(LOG_INFO, "ATS buttons test: Button %d OK (val=%u)", step, (unsigned)value);
                done = true;
            } else if (value == 1 || value == 2 || value == 4) {
                syslog(LOG_INFO, "ATS buttons test: Wrong button at step %d, val=%u", step, (unsigned)value);
                testCodeSend(code);
            } else if (value > 0) {
                syslog(LOG_ERR, "ATS buttons test: Unexpected value at step %d, val=%u", step, (unsigned)value);
                passed = false;
                done = true;
            }
            if (done) break;
            // The bus is held for minutes: the waiting Modbus-thread and this
            // worker both count as alive, and the heartbeat goes on.
            ++c.requestProgress;
            ++c.modbusProgress;
            if (progress) progress();
            pauseUs(timing::kButtonsTestPollUs);
        }
        if (!done && !ended) {
            syslog(LOG_ERR, "ATS buttons test: Timeout on step %d", step);
            passed = false;
            ended = true;
        }
    }
    testCodeSend(0);
    responseSend(reply.c_str(),
                 RelaysResponse{passed ? RELAYS_RESP_ATS_TEST_PASSED : RELAYS_RESP_ATS_TEST_FAILED, 0, 0});
}

}  // namespace relayd
