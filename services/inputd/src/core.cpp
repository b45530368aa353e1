// The service core: settings apply, the re-init step, the command queue, the
// pass, the report and the event outlets shared by every input.
#include <fcntl.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "inputd.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"
#include "pdu/inputscmd.h"
#include "pdu/ipc.h"
#include "pdu/mail.h"
#include "pdu/sensors.h"
#include "pdu/util.h"

namespace inputd {

namespace {

constexpr const char* kMailSubject = "Inputs report";

// Fills in a rail's lines and the texts that railSet, railReboot and railCheck log. `on` is the
// level the rail is taken to have before any switch.
void railInit(Rail& r, int control, int adc, bool on, const char* switchError, const char* enabledText,
              const char* disabledText, const char* timerError, const char* atsText, const char* overloadText)
{
    r.control = control;
    r.adc = adc;
    r.switchError = switchError;
    r.enabledText = enabledText;
    r.disabledText = disabledText;
    r.timerError = timerError;
    r.atsText = atsText;
    r.overloadText = overloadText;
    r.on = on;
}

}  // namespace

// The analog-input rail starts marked off and the RS-485 rail marked on. railCheck switches an off
// rail on once it is not restarting. timerError is used as a format with one %s for the errno
// text.
InputsState::InputsState()
{
    groups[GROUP_OB].name = "ob";
    groups[GROUP_DIN].name = "din";
    groups[GROUP_AIN].name = "ain";
    railInit(ainRail, timing::kAinRailLine, timing::kAinRailAdc, false, "Can't switch current limiter\n",
             "AINs 12V enabled", "AINs 12V disabled", "Can't run reload timer for 12V reboot: %s",
             "(F) Disabling AINs 12V, caused by ATS output disable...", "(F) AINs 12V overcurrent detected");
    railInit(rs485Rail, timing::kRs485RailLine, timing::kRs485RailAdc, true, "Can't switch current limiter on RS-485\n",
             "12V on RS-485 enabled", "12V on RS-485 disabled", "Can't run reload timer for 12v reboot: %s",
             "(F) Disabling RS-485 12V, caused by ATS output disable...", "(F) 12V on RS-485 overcurrent detected");
}

void inputNameGet(const InputRuntime& in, char* buffer, size_t size)
{
    // An empty configured name falls back to the default name for the input's URI.
    if (in.name[0] != '\0') {
        std::snprintf(buffer, size, "%s", in.name);
        return;
    }
    char name[20];
    getDefaultName(name, in.uri, 0);
    std::snprintf(buffer, size, "%s", name);
}

void inputEventMail(const InputRuntime& in, const char* text)
{
    // Mail is sent only for inputs whose settings have the mail flag set.
    if (in.flags & kCommonMail) pduSMTPSend(kMailSubject, text);
}

void inputEventLog(const char* text) { syslog(LOG_INFO, "%s %s", "(F)", text); }

void inputsModelSizesApply(InputsState& s, const ModelSettings& model)
{
    // Group sizes come from the model, each held to the board's maximum; the onboard group is
    // always the full count.
    s.groups[GROUP_OB].count = kInputsMaxOnboard;
    s.groups[GROUP_DIN].count = model.din < kInputsMaxDin ? model.din : kInputsMaxDin;
    s.groups[GROUP_AIN].count = model.ain < kInputsMaxAin ? model.ain : kInputsMaxAin;
}

void onboardSettingsApply(InputRuntime& in, const InputObSettings& e);

// The inputs the board has: the settings may list more (their record has
// the list file's capacities); the ones past the board's are not run.
namespace {
// Listed 10 on a board of 8 gives 8; listed 3 gives 3.
uint32_t boardCount(uint8_t listed, int board) { return listed < board ? listed : static_cast<uint32_t>(board); }
}  // namespace

void inputsSettingsApply(InputsState& s, const InputsSettingsRecord& c)
{
    s.groups[GROUP_OB].count = boardCount(c.obNumber, kInputsMaxOnboard);
    s.groups[GROUP_DIN].count = boardCount(c.dinNumber, kInputsMaxDin);
    s.groups[GROUP_AIN].count = boardCount(c.ainNumber, kInputsMaxAin);
    // Each input's record is applied in place. Inputs past a smaller new count keep their old
    // runtime but are no longer polled or reported.
    for (uint32_t i = 0; i < s.groups[GROUP_OB].count; ++i)
        onboardSettingsApply(s.groups[GROUP_OB].inputs[i], c.onboards[i]);
    for (uint32_t i = 0; i < s.groups[GROUP_DIN].count; ++i) dinSettingsApply(s.groups[GROUP_DIN].inputs[i], c.dins[i]);
    for (uint32_t i = 0; i < s.groups[GROUP_AIN].count; ++i) ainSettingsApply(s.groups[GROUP_AIN].inputs[i], c.ains[i]);
}

int inputsSettingsTryApply(InputsState& s, const InputsSettingsRecord& c)
{
    // Applies only when nothing set up on the lines would change: the same counts, and for every
    // input the same enabled flag and type. Returns 1 after applying, or 0 with the state
    // untouched. A digital input changed from door to HTS-1, for example, gives 0.
    const uint32_t counts[GROUP_COUNT] = {boardCount(c.obNumber, kInputsMaxOnboard),
                                          boardCount(c.dinNumber, kInputsMaxDin),
                                          boardCount(c.ainNumber, kInputsMaxAin)};
    for (int g = 0; g < GROUP_COUNT; ++g)
        if (s.groups[g].count != counts[g]) return 0;
    auto same = [](const InputRuntime& in, const CommonSettings& common, uint32_t type) {
        return in.enabled() == ((common.flags & kCommonEnabled) != 0) && in.type == type;
    };
    for (uint32_t i = 0; i < counts[GROUP_OB]; ++i)
        if (!same(s.groups[GROUP_OB].inputs[i], c.onboards[i].common, c.onboards[i].type)) return 0;
    for (uint32_t i = 0; i < counts[GROUP_DIN]; ++i)
        if (!same(s.groups[GROUP_DIN].inputs[i], c.dins[i].common, c.dins[i].type)) return 0;
    for (uint32_t i = 0; i < counts[GROUP_AIN]; ++i)
        if (!same(s.groups[GROUP_AIN].inputs[i], c.ains[i].common, c.ains[i].type)) return 0;
    inputsSettingsApply(s, c);
    return 1;
}

void inputsReinitRun(InputsState& s)
{
    // A group already initialised, or one that has used kReinitMaxAttempts in a row, is skipped.
    // The attempt count goes back to 0 on success.
    bool failed = false;
    for (int g = 0; g < GROUP_COUNT; ++g) {
        InputGroup& group = s.groups[g];
        if (group.initialised || group.attempts >= timing::kReinitMaxAttempts) continue;
        ++group.attempts;
        int rc = g == GROUP_OB ? onboardGroupInit(s, group)
            : g == GROUP_DIN   ? dinGroupInit(s, group, timing::kDinLines, timing::kDinOutLines)
                               : ainGroupInit(s, group, timing::kAinChannels);
        if (rc == 0) {
            group.initialised = true;
            group.attempts = 0;
        } else {
            // A failed init is undone right away, so the next attempt starts from lines that are
            // not set up.
            if (g == GROUP_OB)
                onboardGroupDeinit(s, group);
            else if (g == GROUP_DIN)
                dinGroupDeinit(s, group);
            else
                ainGroupDeinit(s, group);
            failed = true;
        }
    }
    // The RS-485 rail is tried on every run; rs485RailInit returns at once when the rail is
    // already set up.
    if (rs485RailInit(s) != 0) {
        rs485RailDeinit(s);
        failed = true;
    }
    // -1 means no retry is pending. It stays -1 when everything succeeded or the clock can't be
    // read, and in both cases inputsReinitCheck runs no further attempt.
    s.reinitAt = -1;
    if (failed) {
        syslog(LOG_ERR, "Can't init some internal sensors, will try again in %d seconds", timing::kReinitRetryS);
        int64_t now = s.timers->rawSeconds();
        if (now < 0)
            syslog(LOG_ERR, "Failed to set timer: %s", std::strerror(errno));
        else
            s.reinitAt = now + timing::kReinitRetryS;
    }
}

void inputsReinitCheck(InputsState& s)
{
    // Runs a retry only once its time has come.
    if (s.reinitAt < 0) return;
    int64_t now = s.timers->rawSeconds();
    if (now >= s.reinitAt) inputsReinitRun(s);
}

int inputsQueueOpen(InputsState& s)
{
    // The queue is made with mode 0770. If the queue obtained has another message size, it is
    // unlinked and made again, so each message fits the buffer in inputsCommandTake.
    mqd_t q = pdu::mqCreate(kInputsQueueName, kInputsQueueDepth, kInputsQueueMessageSize, 0770);
    mq_attr attr{};
    if (q != (mqd_t)-1 && mq_getattr(q, &attr) == 0 && attr.mq_msgsize != kInputsQueueMessageSize) {
        // Made elsewhere with other messages: the queue is inputd's own, made again as it must be.
        pdu::mqClose(q);
        mq_unlink(kInputsQueueName);
        q = pdu::mqCreate(kInputsQueueName, kInputsQueueDepth, kInputsQueueMessageSize, 0770);
    }
    if (q == (mqd_t)-1) {
        syslog(LOG_ERR, "Can't create posix mq for inputs commands: %s", std::strerror(errno));
        return -1;
    }
    s.queue = q;
    syslog(LOG_INFO, "Registered queue: %s", kInputsQueueName);
    return 0;
}

void inputsQueueClose(InputsState& s)
{
    if (s.queue != (mqd_t)-1) pdu::mqClose(s.queue);
    s.queue = (mqd_t)-1;
}

void inputsCommandTake(InputsState& s)
{
    if (s.queue == (mqd_t)-1) return;
    char buffer[kInputsQueueMessageSize];
    // At most one message is taken per pass. A failed receive or a short message gives n below the
    // size of a command code and is dropped.
    ssize_t n = pdu::mqReceive(s.queue, buffer, sizeof buffer, 0);
    // Taken either way; a message too short to hold a command code is no command.
    if (n < (ssize_t)sizeof(uint32_t)) return;
    InputsCommand command{};
    // At most the command's size is copied; a shorter message leaves the remaining fields zero.
    std::memcpy(&command, buffer, (size_t)n < sizeof command ? (size_t)n : sizeof command);
    switch (command.cmd) {
    case INPUTS_CMD_AIN_12V_REBOOT:
        syslog(LOG_INFO, "Reset AIN 12V request received");
        ainRailReboot(s, timing::kRailCommandRestartS);
        break;
    case INPUTS_CMD_RS485_12V_REBOOT:
        syslog(LOG_INFO, "Reset RS-485 12V request received");
        rs485RailReboot(s, timing::kRailCommandRestartS);
        break;
    case INPUTS_CMD_ALARM_QUIT: {
        syslog(LOG_INFO, "Alarm quit request received");
        const InputGroup& g = s.groups[GROUP_AIN];
        // The first enabled smoke input in warning or alarm triggers a single rail reboot; the
        // break ends the search, so the rail is cycled once per command.
        for (uint32_t i = 0; i < g.count; ++i) {
            const InputRuntime& in = g.inputs[i];
            if (in.enabled() && in.type == INPUT_AIN_TYPE_SMOKE &&
                (in.status == PDU_STATUS_WARNING || in.status == PDU_STATUS_ALARM)) {
                syslog(LOG_INFO, "Smoke alarm active, rebooting AIN 12V");
                ainRailReboot(s, timing::kRailCommandRestartS);
                break;
            }
        }
        break;
    }
    default: break;  // taken and ignored
    }
}

void inputsPassRun(InputsState& s)
{
    // Commands come first, so a requested reboot is already in effect when the analog poll runs.
    // The RS-485 check runs last, on every pass, even with no group initialised.
    inputsCommandTake(s);
    if (s.groups[GROUP_OB].initialised) onboardGroupPoll(s, s.groups[GROUP_OB]);
    if (s.groups[GROUP_DIN].initialised) dinGroupPoll(s, s.groups[GROUP_DIN]);
    if (s.groups[GROUP_AIN].initialised) ainGroupPoll(s, s.groups[GROUP_AIN]);
    rs485RailCheck(s);
}

void inputsReportBuild(const InputsState& s, InputsReport* r)
{
    // Zeroed first, so unused entries and fields read 0. Only enabled inputs are listed, packed
    // from index 0, so a report index need not equal the input's own index.
    std::memset(r, 0, sizeof *r);
    r->lastTimeUpdated = (int32_t)time(nullptr);
    auto head = [](InputCommon& c, const InputRuntime& in) {
        pduCopyField(c.name, in.name);
        c.status = in.status;
        c.group = in.group;
        c.isMonitoring = (in.flags & kCommonMonitoring) != 0;
        c.uri = in.uri;
    };
    const InputGroup& ob = s.groups[GROUP_OB];
    for (uint32_t i = 0; i < ob.count; ++i) {
        const InputRuntime& in = ob.inputs[i];
        if (!in.enabled() || r->obNumber >= kInputsMaxOnboard) continue;
        InputsReportOnboard& e = r->onboards[r->obNumber++];
        head(e.common, in);
        e.type = in.type;
        e.state = in.state;
        e.hitDetected = in.hitDetected;
    }
    const InputGroup& din = s.groups[GROUP_DIN];
    for (uint32_t i = 0; i < din.count; ++i) {
        const InputRuntime& in = din.inputs[i];
        if (!in.enabled() || r->dinNumber >= kInputsMaxDin) continue;
        InputsReportDin& e = r->dins[r->dinNumber++];
        head(e.common, in);
        e.type = in.type;
        e.state = in.state;
        if (in.type == INPUT_DIN_TYPE_HTS1 && !in.read) {
            // No good read yet: no level either, whatever was announced before.
            if (in.state != DIN_STATE_LOST) e.state = DIN_STATE_NOT_EVALUATED;
        } else if (in.type == INPUT_DIN_TYPE_HTS1) {
            e.value.hts1.temperature = in.temperature;
            e.value.hts1.humidity = in.humidity;
            e.value.hts1.dataTimestamp = in.dataTimestamp;
        } else {
            // Other digital types report their line level.
            e.value.level = in.level;
        }
    }
    const InputGroup& ain = s.groups[GROUP_AIN];
    for (uint32_t i = 0; i < ain.count; ++i) {
        const InputRuntime& in = ain.inputs[i];
        if (!in.enabled() || r->ainNumber >= kInputsMaxAin) continue;
        InputsReportAin& e = r->ains[r->ainNumber++];
        head(e.common, in);
        e.type = in.type;
        // value is the current in mA as stored by ainGroupPoll.
        e.value = in.current;
        e.state = in.state;
    }
}

int inputsReportWrite(const InputsState& s, ReportShmem* segment)
{
    InputsReport image;
    inputsReportBuild(s, &image);
    // Built apart and copied in one piece: readers never see a half-built list.
    if (reportCopyIn(segment, &image, sizeof image) != 0) {
        syslog(LOG_ERR, "Can't attach shared memory");
        return -1;
    }
    return 0;
}

void inputsTeardown(InputsState& s)
{
    // Only initialised groups are deinitialised. Then all are marked not initialised and any
    // pending retry is dropped, so a later inputsReinitRun tries them again within their attempt
    // counts.
    if (s.groups[GROUP_OB].initialised) onboardGroupDeinit(s, s.groups[GROUP_OB]);
    if (s.groups[GROUP_DIN].initialised) dinGroupDeinit(s, s.groups[GROUP_DIN]);
    if (s.groups[GROUP_AIN].initialised) ainGroupDeinit(s, s.groups[GROUP_AIN]);
    for (InputGroup& g : s.groups) g.initialised = false;
    inputsQueueClose(s);
    s.reinitAt = -1;
}

namespace {

// The inputs whose status changes are announced: the digital and analog ones
// (the hit detector announces a hit, and a start is no hit).
template <typename Fn>
void eachAnnouncing(InputsState& s, Fn&& fn)
{
    for (int g : {GROUP_DIN, GROUP_AIN}) {
        InputGroup& group = s.groups[g];
        for (uint32_t i = 0; i < group.count; ++i) {
            InputRuntime& in = group.inputs[i];
            if (!in.enabled()) continue;
            // The key joins group, index and type: the input at index 2 of type 4 in group g gives
            // "g<g> i2 t4". A changed type gives a new key, so an old record is never applied to
            // another kind of input.
            fn(in, "g" + std::to_string(g) + " i" + std::to_string(i) + " t" + std::to_string(in.type));
        }
    }
}

}  // namespace

void inputsHistoryTake(InputsState& s)
{
    // Restores the last announced values, so the first poll after a restart announces only changes
    // against them. A record is used only if it has 4 words and a status in range; otherwise the
    // input keeps its present values.
    s.announced.load();
    eachAnnouncing(s, [&](InputRuntime& in, const std::string& key) {
        const pdu::AnnouncedWords* w = s.announced.find(key);
        if (w == nullptr || w->size() != 4 || (*w)[0] < PDU_STATUS_NORMAL || (*w)[0] > PDU_STATUS_OTHER) return;
        in.status = in.prevStatus = (PduStatus_t)(*w)[0];
        in.state = (uint32_t)(*w)[1];
        in.tempLevel = (int)(*w)[2];
        in.humidLevel = (int)(*w)[3];
    });
}

void inputsHistoryRecord(InputsState& s)
{
    // All announcing inputs are written between begin and commit, so the stored set is replaced as
    // a whole.
    s.announced.begin();
    eachAnnouncing(s, [&](InputRuntime& in, const std::string& key) {
        s.announced.put(key, {(int64_t)in.status, (int64_t)in.state, (int64_t)in.tempLevel, (int64_t)in.humidLevel});
    });
    s.announced.commit();
}

void inputsStatisticsSwitchRead(InputsState& s)
{
    Hts1Registry& r = s.hts1;
    // Statistics are on only while the flag file exists. The period stays the default unless the
    // period file holds a number within kHts1StatisticsMinS to kHts1StatisticsMaxS.
    r.statisticsEnabled = pdu_file_exist(PDU_HTS1_STAT_FLAG_PATH);
    r.statisticsPeriod = timing::kHts1StatisticsPeriodS;
    if (!r.statisticsEnabled) return;
    char text[32] = {};
    uint32_t period = 0;
    if (pdu_file_exist(PDU_HTS1_STAT_PERIOD_PATH) && pdu_file_read_string(PDU_HTS1_STAT_PERIOD_PATH, text, 32) == 0 &&
        parseUnsignedNumber(text, timing::kHts1StatisticsMinS, timing::kHts1StatisticsMaxS, &period))
        r.statisticsPeriod = period;
    syslog(LOG_INFO, "HTS-1 statistic collection is enabled, period: %u", r.statisticsPeriod);
}

}  // namespace inputd
