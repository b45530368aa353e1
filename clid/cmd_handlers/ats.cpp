// ats: the own unit's internal transfer switch: its stored settings (relayd
// drives a saved change into the switch), its live state from the relays
// report and the test of its front buttons through relayd.

#include <syslog.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "cmd_handlers.h"
#include "pdu/ats.h"
#include "pdu/files.h"
#include "pdu/ipc.h"
#include "pdu/log.h"
#include "pdu/model.h"
#include "pdu/relays.h"
#include "pdu/reports.h"
#include "pdu/rights.h"
#include "pdu/status.h"
#include "units.h"

namespace {

// Serves the ats command for the unit's internal transfer switch. With no words it prints the
// stored settings record. The words mon and btnTest read the live state from the relays report, or
// run the front-button test over a message queue. Any other word edits one field of the record
// under the file's change lock and saves it. The model check and the settings load always come
// first, and every form except the bare listing needs the internal-ATS right.
constexpr const char* kFeedbackQueue = "/mq-ats-feedback";
// Capacity of the feedback queue in messages, each message the size of one RelaysResponse.
constexpr long kFeedbackMessages = 10;
// The wait for the test verdict is 60000 ms, one minute; after that the command prints Timeout and
// fails.
constexpr int kButtonsTestWaitMs = 60000;

// Ties one bit of alarmFlags to the word printed for it; a set bit with no entry here is never
// printed.
struct AlarmBit {
    uint32_t mask;
    const char* name;
};
constexpr AlarmBit kAlarmBits[] = {
    {0x0001, "overload"},
    {0x0002, "relay_failed_closed"},
    {0x0004, "relay_failed_opened"},
    {0x0008, "line_down"},
    {0x0010, "line_a_high"},
    {0x0020, "line_a_low"},
    {0x0040, "line_b_high"},
    {0x0080, "line_b_low"},
    {0x0100, "internal_error"},
    {0x0200, "high_load"},
    {0x0400, "overheat"},
    {0x0800, "ups_detected"},
    {0x1000, "relay_resource"},
};

const char* atsActiveLineName(uint32_t line)
{
    switch (line) {
    case ATS_ACTIVE_LINE_NONE: return "off";
    case ATS_ACTIVE_LINE_A: return "A";
    case ATS_ACTIVE_LINE_B: return "B";
    default: return "unknown";
    }
}

const char* onOffText(bool on) { return on ? "on" : "off"; }

// Prints every field of the record on the console; unlike the monitor, it does not write into an
// OutputBuffer.
void atsSettingsShow(const InternalAtsSettingsRecord& r)
{
    const AtsConfig& c = r.atsConfig;
    // These tables are indexed by the stored code; any code above 3 shows as No data, so a corrupt
    // record still prints.
    static const char* const kPrior[] = {"No data", "A", "B", "Auto"};
    static const char* const kSens[] = {"No data", "Low", "Medium", "High"};
    static const char* const kSound[] = {"Off", "Buttons only", "Alarms only", "All"};
    // One byte longer than the stored field and zero-filled, so the copy is terminated even when
    // the version fills every byte of c.version.
    char version[sizeof c.version + 1] = {};
    std::memcpy(version, c.version, sizeof c.version);
    // prior_delay is kept in tenths of a minute, so a stored 25 prints as 2.5 min.
    consolePrintf("  Traps:                           %s\n"
                  "  Emails:                          %s\n"
                  "  Overcurrent protection:          %s\n"
                  "  Priority line:                   %s\n"
                  "  Line A min voltage:              %d\n"
                  "  Line B min voltage:              %d\n"
                  "  Line A max voltage:              %d\n"
                  "  Line B max voltage:              %d\n"
                  "  Non-syn network enable:          %s\n"
                  "  Toggle prior on display enable:  %s\n"
                  "  Hyst:                            %d\n"
                  "  Return time to priority input:   %0.1f min\n"
                  "  Sensititivity to line quality:   %s\n"
                  "  Sound:                           %s\n"
                  "  Software vers/hardware rev       %s\n",
                  onOffText(r.traps), onOffText(r.emails), onOffText(r.ocp_enabled),
                  c.priorLine <= 3 ? kPrior[c.priorLine] : kPrior[0], c.u_min_a, c.u_min_b, c.u_max_a, c.u_max_b,
                  onOffText(c.nonsyn_enable), onOffText(c.toggle_prior_on_disp), c.hyst, c.prior_delay / 10.0,
                  c.qualitySens <= 3 ? kSens[c.qualitySens] : kSens[0], c.sound <= 3 ? kSound[c.sound] : "No data",
                  version);
}

// Writes the set alarms as a comma-separated list in table order: flags 0x0009 give "overload,
// line_down" and flags 0 give "none".
void atsAlarmListPrint(OutputBuffer* ob, uint32_t flags)
{
    bool any = false;
    for (const AlarmBit& b : kAlarmBits) {
        if (flags & b.mask) {
            outputBufferPrintf(ob, any ? ", %s" : "%s", b.name);
            any = true;
        }
    }
    outputBufferPrintf(ob, any ? "\n" : "none\n");
}

// For a lost switch it prints only Connection Lost, so no stale reading appears. totalPower is
// divided by 1000 for kW, so 2500 prints as 2.50.
void atsMonitorBlockPrint(OutputBuffer* ob, const RelaysReportAts& a)
{
    if (a.isGone) {
        outputBufferPrintf(ob, "Connection Lost\n");
        return;
    }
    const RelaysReportAtsState& s = a.state;
    outputBufferPrintf(ob,
                       "Status:          %s\nActive line:     %s\nLine A:          %hu V, %0.1f Hz\n"
                       "Line B:          %hu V, %0.1f Hz\nOutput current:  %0.2f A\nTotal power:     %0.2f kW\n"
                       "Alarms:          ",
                       pduDecodeStatus(a.status), atsActiveLineName(s.activeLine), s.a_voltage, s.a_freq, s.b_voltage,
                       s.b_freq, s.output_current, s.totalPower / 1000.0);
    atsAlarmListPrint(ob, s.alarmFlags);
}

// Answers mon. With no word it prints the whole block; otherwise it prints one value bare, fit for
// scripts. A line needs a second word: mon a voltage or mon b freq.
int atsMonitorShow(char** out)
{
    // Static, so the report persists between calls and each call overwrites it.
    static RelaysReport report;
    if (relaysReportCopy(&report, 0) != CMD_OK) {
        return CMD_PROCESSING_ERROR;
    }
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, 1024);
    if (!*out) {
        return CMD_PROCESSING_ERROR;
    }
    const RelaysReportAts& a = report.pdu[0].internalAts;
    const RelaysReportAtsState& s = a.state;
    char word[128] = {};
    // What a lost switch last said is not shown as its present state.
    auto reading = [&](const char* w) {
        // Only these words read live measurements. status and gone are still answered for a lost
        // switch.
        for (const char* r : {"active", "current", "power", "alarms", "voltage", "freq", "uptime"})
            if (std::strcmp(w, r) == 0) return true;
        return false;
    };
    if (!argNext(word, 127)[0]) {
        atsMonitorBlockPrint(&ob, a);
    } else if (a.isGone && reading(word)) {
        outputBufferPrintf(&ob, "No data\n");
    } else if (std::strcmp(word, "active") == 0) {
        outputBufferPrintf(&ob, "%s\n", atsActiveLineName(s.activeLine));
    } else if (std::strcmp(word, "status") == 0) {
        outputBufferPrintf(&ob, "%s\n", pduDecodeStatus(a.status));
    } else if (std::strcmp(word, "gone") == 0) {
        outputBufferPrintf(&ob, "%s\n", a.isGone ? "on" : "off");
    } else if (std::strcmp(word, "current") == 0) {
        outputBufferPrintf(&ob, "%0.2f\n", s.output_current);
    } else if (std::strcmp(word, "power") == 0) {
        outputBufferPrintf(&ob, "%0.2f\n", s.totalPower / 1000.0);
    } else if (std::strcmp(word, "alarms") == 0) {
        outputBufferPrintf(&ob, "%u\n", s.alarmFlags);
    } else if (std::strcmp(word, "voltage") == 0) {
        outputBufferPrintf(&ob, "A:%hu B:%hu\n", s.a_voltage, s.b_voltage);
    } else if (std::strcmp(word, "freq") == 0) {
        outputBufferPrintf(&ob, "A:%0.1f B:%0.1f\n", s.a_freq, s.b_freq);
    } else if (std::strcmp(word, "uptime") == 0) {
        outputBufferPrintf(&ob, "%u\n", s.uptime);
    } else if (std::strcmp(word, "a") == 0 || std::strcmp(word, "b") == 0) {
        // The word is already known to be a or b, so its first letter picks the line.
        const bool lineA = word[0] == 'a';
        char what[128] = {};
        if (!argNext(what, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        const bool voltage = std::strcmp(what, "voltage") == 0;
        if (!voltage && std::strcmp(what, "freq") != 0) {
            return CMD_UNKNOWN_ARG;
        }
        // Checked only after the second word is validated, so a bad word still reports its own
        // error even when the switch is lost.
        if (a.isGone) {
            outputBufferPrintf(&ob, "No data\n");
        } else if (voltage) {
            outputBufferPrintf(&ob, "%hu\n", lineA ? s.a_voltage : s.b_voltage);
        } else {
            outputBufferPrintf(&ob, "%0.1f\n", lineA ? s.a_freq : s.b_freq);
        }
    } else {
        return CMD_UNKNOWN_ARG;
    }
    return CMD_OK;
}

// Runs the button test in a fixed order: open the relays session, create the feedback queue, drain
// it, ask relayd to start, then block for one reply. Every exit after pduRelaysBegin calls
// pduRelaysEnd.
int atsButtonsTest()
{
    pduEventLog(LOG_INFO, "User \"%s\" started ATS buttons test", shellUser());
    if (pduRelaysBegin(CLI_RELAYS_CLIENT_QUEUE) != 0) {
        consolePrintf("pduRelaysBegin error\n");
        return CMD_PROCESSING_ERROR;
    }
    // Stays a processing error unless the reply reports RELAYS_RESP_ATS_TEST_PASSED.
    int result = CMD_PROCESSING_ERROR;
    const mqd_t q = pdu::mqCreate(kFeedbackQueue, kFeedbackMessages, sizeof(RelaysResponse), 0770);
    if (q == static_cast<mqd_t>(-1)) {
        consolePrintf("Can't open queue %s, %s\n", kFeedbackQueue, std::strerror(errno));
        pduRelaysEnd();
        return result;
    }
    // A reply an earlier test left behind must not decide this one.
    RelaysResponse reply{};
    // A zero wait makes each receive return at once, so the loop ends as soon as the queue is
    // empty.
    while (pdu::mqReceive(q, &reply, sizeof reply, 0) > 0) {}
    if (pduAtsButtonsTestStart(kFeedbackQueue) != 0) {
        consolePrintf("pduAtsButtonsTestStart error\n");
    } else {
        reply = {};
        const ssize_t n = pdu::mqReceive(q, &reply, sizeof reply, kButtonsTestWaitMs);
        if (n <= 0) {
            consolePrintf("Timeout\n");
        } else if (reply.code == RELAYS_RESP_ATS_TEST_PASSED) {
            result = CMD_OK;
        } else {
            consolePrintf("Buttons test failed\n");
        }
    }
    pdu::mqClose(q);
    pduRelaysEnd();
    return result;
}

// Accepts only on and off. The second letter sets the flag: on gives 1, off gives 0. Any other
// word leaves *value untouched and returns false.
bool onOffWord(const char* word, uint8_t* value)
{
    if (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0) {
        *value = word[1] == 'n';
        return true;
    }
    return false;
}

// One word out of a set of names into its value.
struct Choice {
    const char* word;
    uint32_t value;
};

// An empty word gives CMD_ARG_MISSING and a word not in the table gives CMD_UNKNOWN_ARG; on both,
// *value is left as it was.
template <size_t N>
int choose(const char* word, const Choice (&choices)[N], uint32_t* value)
{
    if (!word[0]) {
        return CMD_ARG_MISSING;
    }
    for (const Choice& c : choices) {
        if (std::strcmp(word, c.word) == 0) {
            *value = c.value;
            return CMD_OK;
        }
    }
    return CMD_UNKNOWN_ARG;
}

// The forms that change one field of the record.
int atsSettingForm(const char* word, InternalAtsSettingsRecord* r)
{
    AtsConfig& c = r->atsConfig;
    char value[128] = {};
    argNext(value, 127);
    uint32_t choice = 0;
    int rc = CMD_OK;
    if (std::strcmp(word, "priority") == 0) {
        // These codes are the indexes of kPrior in atsSettingsShow: a is 1, b is 2, auto is 3.
        static const Choice kLines[] = {{"a", 1}, {"b", 2}, {"auto", 3}};
        if ((rc = choose(value, kLines, &choice)) == CMD_OK) {
            c.priorLine = choice;
        }
        return rc;
    }
    if (std::strcmp(word, "vmin") == 0 || std::strcmp(word, "vmax") == 0) {
        // The third letter tells the words apart: vmin has i, vmax has a.
        const bool min = word[2] == 'i';
        if (!value[0]) {
            return CMD_ARG_MISSING;
        }
        // Here the value word names the line, and the voltage is the word after it: vmax b 250
        // sets u_max_b to 250.
        if (std::strcmp(value, "a") != 0 && std::strcmp(value, "b") != 0) {
            return CMD_UNKNOWN_ARG;
        }
        char volts[128] = {};
        long v = 0;
        // Minimums take 160 to 220 V and maximums take 240 to 280 V.
        if (!parseNumberDec(argNext(volts, 127), min ? 160 : 240, min ? 220 : 280, &v)) {
            return CMD_BAD_VALUE;
        }
        const bool lineA = value[0] == 'a';
        uint16_t& field = min ? (lineA ? c.u_min_a : c.u_min_b) : (lineA ? c.u_max_a : c.u_max_b);
        field = static_cast<uint16_t>(v);
        return CMD_OK;
    }
    if (std::strcmp(word, "hyst") == 0) {
        long h = 0;
        if (!value[0]) {
            return CMD_ARG_MISSING;
        }
        if (!parseNumberDec(value, 1, 3, &h)) {
            return CMD_BAD_VALUE;
        }
        c.hyst = static_cast<uint8_t>(h);
        return CMD_OK;
    }
    if (std::strcmp(word, "priorDelay") == 0) {
        float minutes = 0;
        if (!value[0]) {
            return CMD_ARG_MISSING;
        }
        if (!parseNumberFloat(value, 0.1f, 25.0f, &minutes)) {
            return CMD_BAD_VALUE;
        }
        // Stored in tenths, rounded: 2.5 minutes becomes 25, and the largest, 25 minutes, becomes
        // 250, which still fits in a uint8_t.
        c.prior_delay = static_cast<uint8_t>(std::lround(minutes * 10.0f));
        return CMD_OK;
    }
    if (std::strcmp(word, "sound") == 0) {
        static const Choice kSound[] = {{"off", 0}, {"buttons", 1}, {"alarms", 2}, {"all", 3}};
        if ((rc = choose(value, kSound, &choice)) == CMD_OK) {
            c.sound = choice;
        }
        return rc;
    }
    if (std::strcmp(word, "sensitivity") == 0) {
        // These codes are the indexes of kSens in atsSettingsShow.
        static const Choice kSens[] = {{"high", 3}, {"medium", 2}, {"low", 1}};
        if ((rc = choose(value, kSens, &choice)) == CMD_OK) {
            c.qualitySens = choice;
        }
        return rc;
    }
    // All remaining forms are on/off flags, some in the switch's own config and some in the outer
    // record.
    uint8_t* flag = nullptr;
    if (std::strcmp(word, "ups") == 0) {
        flag = &c.nonsyn_enable;
    } else if (std::strcmp(word, "togglePriorOnDisp") == 0) {
        flag = &c.toggle_prior_on_disp;
    } else if (std::strcmp(word, "traps") == 0) {
        flag = &r->traps;
    } else if (std::strcmp(word, "emails") == 0) {
        flag = &r->emails;
    } else if (std::strcmp(word, "ocp") == 0) {
        flag = &r->ocp_enabled;
    } else {
        // An unknown word is reported before a missing value, so a word alone still names the
        // error correctly.
        return CMD_UNKNOWN_ARG;
    }
    if (!value[0]) {
        return CMD_ARG_MISSING;
    }
    return onOffWord(value, flag) ? CMD_OK : CMD_UNKNOWN_ARG;
}

}  // namespace

// Handles the ats command.
int atsCommand(char** out)
{
    ModelSettings model{};
    // A failed load is only reported. The zero-initialized model has no kModelHasAts bit, so the
    // command then stops as not supported.
    if (modelSettingsLoad(&model) != 0) {
        consolePrintf("Can't load model config\n");
    }
    if (!(model.flags & kModelHasAts)) {
        consolePrintf("This model of PDU doesn't support internal ATS\n");
        return CMD_NOT_SUPPORTED;
    }
    InternalAtsSettingsRecord settings{};
    // A file that is missing stands for the defaults; one that exists and
    // does not load is shown as the defaults and never written over.
    const bool usable = pduFileLoaded(internalAtsConfigLoad(&settings));
    if (!usable) {
        consolePrintf("Can't load internal ATS config\n");
        internalAtsConfigDefault(&settings);
    }
    char word[128] = {};
    if (!argNext(word, 127)[0]) {
        atsSettingsShow(settings);
        return CMD_OK;
    }
    // Checked after the bare listing, so reading the settings needs no right while mon, btnTest
    // and every change do.
    if (!userAllowed(USER_ACTION_INTERNAL_ATS)) {
        return CMD_NO_PERMISSION;
    }
    if (std::strcmp(word, "mon") == 0) {
        return atsMonitorShow(out);
    }
    if (std::strcmp(word, "btnTest") == 0) {
        return atsButtonsTest();
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_INTERNAL_ATS_CONFIG_PATH);
    // Loading again under the lock makes the edit apply to the file as it is now, not to the copy
    // read before the lock was held.
    if (!lock.held() || !pduFileLoaded(internalAtsConfigLoad(&settings))) {
        return CMD_PROCESSING_ERROR;
    }
    const int result = atsSettingForm(word, &settings);
    if (result != CMD_OK) {
        return result;
    }
    // Checked after parsing, so bad arguments still get their own error code before a broken file
    // refuses the save.
    if (!usable) {
        return CMD_PROCESSING_ERROR;
    }
    shellIdsAlign();
    return internalAtsConfigSave(&settings) == 0 ? CMD_OK : CMD_PROCESSING_ERROR;
}
