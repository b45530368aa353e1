// Analog 4-20 mA inputs with their over-current back-off, and the two
// switchable 12 V rails (analog-input rail, RS-485 rail).
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "board.h"
#include "inputd.h"
#include "pdu/log.h"
#include "pdu/trap.h"
#include "pdu/util.h"

namespace inputd {

namespace {

// ---- Rails ----------------------------------------------------------------

bool railSet(InputsState& s, Rail& r, int level)
{
    // Switches the rail's GPIO line. On failure nothing in the rail record changes, so r.on still
    // holds the last level that was set, and the caller gets false.
    if (gpioLineLevelSet(r.control, level) != 0) {
        syslog(LOG_WARNING, "%s", r.switchError);
        return false;
    }
    if (level) {
        syslog(LOG_INFO, "%s", r.enabledText);
        // railCheck times the settle delay from this switch-on time. If the clock read fails, the
        // old time stays, so settling is counted from an earlier switch-on.
        int64_t now = s.timers->rawSeconds();
        if (now < 0)
            syslog(LOG_ERR, "Can't get time: %s", std::strerror(errno));
        else
            r.switchOnTime = now;
    } else {
        syslog(LOG_INFO, "%s", r.disabledText);
    }
    // r.on follows the requested level only once the line was actually set.
    r.on = level != 0;
    return true;
}

// Starts a timed power cycle: the rail goes off now and railTimerEnd switches it on after
// `seconds`. restarting is set first so that railCheck, which switches an off rail back on, leaves
// the rail alone meanwhile.
void railReboot(InputsState& s, Rail& r, uint32_t seconds)
{
    r.restarting = true;
    railSet(s, r, 0);
    // If the timer can't be armed, nothing would ever end the restart, so the flag is cleared and
    // the rail is switched straight back on.
    if (!s.timers->arm(&r.timer, seconds)) {
        r.restarting = false;
        syslog(LOG_ERR, r.timerError, std::strerror(errno));
        railSet(s, r, 1);
    }
}

// The argument handed to a rail's timer: the state and rail that its end acts on.
struct RailFire {
    InputsState* state;
    Rail* rail;
};

// The restart's end, on the timer's thread.
void railTimerEnd(void* arg)
{
    // Clears restarting and switches the rail on; the next railCheck then times the settle delay
    // from this switch-on.
    auto* f = static_cast<RailFire*>(arg);
    f->rail->restarting = false;
    railSet(*f->state, *f->rail, 1);
}

RailFire* railFire(InputsState& s, Rail& r)
{
    // One per rail of a state, kept: a timer's end may run after the timer is gone.
    // The list is never destroyed either, so the kept records stay reachable
    // (no leak) to the very end of the process.
    static std::mutex mutex;
    static auto& fires = *new std::vector<RailFire*>;
    std::lock_guard lock(mutex);
    // A linear search by address. The same state and rail always get the same record back, so
    // repeated init and deinit cycles add no new records.
    for (RailFire* f : fires)
        if (f->state == &s && f->rail == &r) return f;
    fires.push_back(new RailFire{&s, &r});
    return fires.back();
}

// Returns whether the rail is settled; on an overloaded rail the analog
// inputs of `group` (when given) drop to 0 mA, status 1, state 2.
bool railCheck(InputsState& s, Rail& r, InputGroup* group)
{
    // Only the first relay report entry is checked. With num at 0 the ATS test is skipped and an
    // idle rail is simply switched on.
    const RelaysReport& relays = s.relays;
    const RelaysReportPdu& own = relays.pdu[0];
    // While the internal ATS is present and reports no active line, the rail is held off.
    // Otherwise a rail that is off and not in a timed restart is switched back on.
    if (relays.num > 0 && own.hasInternalAts && own.internalAts.state.activeLine == ATS_ACTIVE_LINE_NONE &&
        !own.internalAts.isGone) {
        if (r.on) {
            syslog(LOG_INFO, "%s", r.atsText);
            railSet(s, r, 0);
        }
    } else if (!r.on && !r.restarting) {
        railSet(s, r, 1);
    }
    int64_t now = s.timers->rawSeconds();
    // Settled means on and more than kRailSettleS seconds past switch-on. Until then there is no
    // voltage check, and ainGroupPoll reads no inputs.
    r.settled = r.on && now - r.switchOnTime > timing::kRailSettleS;
    if (!r.settled) return false;
    // A negative ADC result counts as 0 mV, which falls below the minimum and so is treated as an
    // overload.
    int mv = adcChannelValueGet(r.adc);
    if (mv < 0) mv = 0;
    // Millivolts to volts at the ADC pin, then divided by the divider ratio to give the rail's own
    // voltage.
    double volts = mv / 1000.0 / timing::kRailDivider;
    if (volts < timing::kRailMinVolts) {
        syslog(LOG_INFO, "%s", r.overloadText);
        // An undervolt rail is power-cycled through railReboot and the whole ADC is restarted.
        railReboot(s, r, timing::kRailOverloadRestartS);
        syslog(LOG_INFO, "Restarting ADC");
        adcRestart();
        if (group != nullptr) {
            for (uint32_t i = 0; i < group->count; ++i) {
                InputRuntime& in = group->inputs[i];
                in.current = 0;
                in.state = AIN_STATE_NO_POWER;
                in.status = PDU_STATUS_WARNING;
            }
        }
        return false;
    }
    return true;
}

// ---- Channels -------------------------------------------------------------

struct ChannelFire {
    // The argument handed to a channel's re-enable timer: the channel control it clears.
    AinChannelControl* control;
};

// The re-enable's end, on the timer's thread.
void channelTimerEnd(void* arg)
{
    AinChannelControl* c = static_cast<ChannelFire*>(arg)->control;
    // The ADC channel is set up again before disabled is cleared, so the next poll reads a live
    // channel.
    adcChannelInit(c->channel);
    c->disabled = false;
    syslog(LOG_INFO, "AIN %d enabled", c->inputIdx + 1);
}

ChannelFire* channelFire(AinChannelControl& c)
{
    static std::mutex mutex;
    static auto& fires = *new std::vector<ChannelFire*>;  // kept, as railFire's
    std::lock_guard lock(mutex);
    // One record per channel control, found by address, so re-inits reuse it.
    for (ChannelFire* f : fires)
        if (f->control == &c) return f;
    fires.push_back(new ChannelFire{&c});
    return fires.back();
}

void channelSuspend(InputsState& s, AinChannelControl& c, uint32_t seconds)
{
    // Without a created timer nothing would re-enable the channel, so it is not suspended at all.
    if (!c.timer.valid) return;
    c.disabled = true;
    adcChannelDeinit(c.channel);
    // If arming fails, the channel is brought straight back instead of being left off with no
    // timer to end it.
    if (!s.timers->arm(&c.timer, seconds)) {
        syslog(LOG_ERR, "Can't run reload timer for adc channel %d, reason: %s", c.channel, std::strerror(errno));
        adcChannelInit(c.channel);
        c.disabled = false;
    }
}

void overCurrent(InputsState& s, InputRuntime& in, int index, double amperes)
{
    // Back-off state is kept per ADC line in s.channels, not per input.
    AinChannelControl& c = s.channels[in.line];
    syslog(LOG_INFO, "(F) AIN %d: current %0.4f A, out of range %0.4f A", index + 1, amperes, timing::kOverCurrentA);
    in.status = PDU_STATUS_WARNING;
    uint8_t step = c.step;
    // Each over-current moves one step along kBackoffS: the first waits kBackoffS[0] seconds, the
    // next kBackoffS[1], and so on. Once every step is used, the channel is switched off with no
    // timer. It then stays off until ainGroupInit resets the controls.
    if (step < timing::kBackoffSteps) {
        uint32_t off = timing::kBackoffS[step];
        c.step = step + 1;
        syslog(LOG_INFO, "(F) Disabling AIN %d on %d seconds...", index + 1, (int)off);
        channelSuspend(s, c, off);
    } else {
        syslog(LOG_INFO, "(F) Disabling AIN %d", index + 1);
        c.disabled = true;
        adcChannelDeinit(c.channel);
    }
    // The whole analog rail is also power-cycled and the ADC restarted, so every analog input, not
    // only this one, is skipped until the rail settles again.
    ainRailReboot(s, timing::kRailOverloadRestartS);
    syslog(LOG_INFO, "Restarting ADC");
    adcRestart();
}

void announce(const InputRuntime& in, int index)
{
    // The trap carries only the status change and value. The state message is appended afterwards,
    // for the mail and the log.
    char name[24];
    inputNameGet(in, name, sizeof name);
    char text[128];
    std::snprintf(text, sizeof text, "%s:%s -> %s, Value:%3.1f", name, pduDecodeStatus(in.prevStatus),
                  pduDecodeStatus(in.status), in.current);
    if (in.flags & kCommonTrap) pduTrapQueueClientSend(TRAP_AIN, (uint32_t)index, "%s", text);
    size_t used = std::strlen(text);
    std::snprintf(text + used, sizeof text - used, " - %s", inputsAinMessageGet(1, in.state));
    inputEventMail(in, text);
    // Lock inputs go to the access-control log; the rest go to the service's event log.
    if (in.type == INPUT_AIN_TYPE_LOCK)
        acs_log(LOG_INFO, "[INPUTS]", "%s %s", "(F)", text);
    else
        inputEventLog(text);
}

}  // namespace

// ---- Rails ----------------------------------------------------------------

void ainRailReboot(InputsState& s, uint32_t seconds) { railReboot(s, s.ainRail, seconds); }
// Both rails share railReboot; only the rail record differs.
void rs485RailReboot(InputsState& s, uint32_t seconds) { railReboot(s, s.rs485Rail, seconds); }

int rs485RailInit(InputsState& s)
{
    Rail& r = s.rs485Rail;
    if (r.setUp) return 0;  // one set-up and one timer for the life of the service
    // On any failure inputsReinitRun calls rs485RailDeinit. That leaves setUp false, so the next
    // re-init tries again.
    if (gpioLineInitOutput(r.control) != 0) {
        syslog(LOG_ERR, "Can't initialize control for 12V on RS-485");
        return -1;
    }
    railSet(s, r, 1);
    adcChannelInit(r.adc);
    // The timer's end gets the kept RailFire for this state and rail, which outlives any timer.
    if (!s.timers->create(&r.timer, railTimerEnd, railFire(s, r))) {
        syslog(LOG_ERR, "Can't create reload timer for ADC RS-485 channel, error - %s", std::strerror(errno));
        return -1;
    }
    r.setUp = true;
    return 0;
}

// Undoes rs485RailInit. Clearing setUp makes rs485RailCheck skip the rail and lets the next
// re-init set it up again.
void rs485RailDeinit(InputsState& s)
{
    Rail& r = s.rs485Rail;
    s.timers->destroy(&r.timer);
    adcChannelDeinit(r.adc);
    r.setUp = false;
}

void rs485RailCheck(InputsState& s)
{
    // A rail whose set-up failed is left to the next re-init step.
    if (s.rs485Rail.setUp) railCheck(s, s.rs485Rail, nullptr);
}

// ---- Group ----------------------------------------------------------------

int ainGroupInit(InputsState& s, InputGroup& g, const int* channels)
{
    // Every channel control is reset first, so each re-init starts every back-off from step 0 with
    // no channel marked disabled.
    for (AinChannelControl& c : s.channels) {
        c.inputIdx = 0;
        c.channel = 0;
        c.step = 0;
        c.disabled = false;
        c.timer = TimerHandle{};
    }
    Rail& r = s.ainRail;
    // A failed switch-on fails the whole group init; inputsReinitRun then runs ainGroupDeinit.
    if (!railSet(s, r, 1)) return -1;
    adcChannelInit(r.adc);
    if (!s.timers->create(&r.timer, railTimerEnd, railFire(s, r))) {
        syslog(LOG_ERR, "Can't create reload timer for ADC AIN channel, error - %s", std::strerror(errno));
        return -1;
    }
    syslog(LOG_INFO, "12V enabled");
    for (uint32_t i = 0; i < g.count; ++i) {
        InputRuntime& in = g.inputs[i];
        in.uri = inputsAinUriGet((int)i);
        // Disabled inputs, and ones already set up by an earlier attempt, are skipped. The URI is
        // still filled in for every input.
        if (!in.enabled() || in.setUp()) continue;
        in.cls = INPUT_CLASS_AIN;
        in.line = channels[i];
        // Only types up to the lock type get an ADC channel and a back-off timer. A failed timer
        // create is only logged and does not fail the group.
        if (in.type <= INPUT_AIN_TYPE_LOCK) {
            AinChannelControl& c = s.channels[in.line];
            if (!s.timers->create(&c.timer, channelTimerEnd, channelFire(c)))
                syslog(LOG_ERR, "Can't create reload timer, for adc channel %d reason - %s", in.line,
                       std::strerror(errno));
            c.channel = (uint8_t)in.line;
            c.inputIdx = (uint8_t)i;
            adcChannelInit(in.line);
        }
        in.flags |= kSetUp;
    }
    return 0;
}

// Undoes ainGroupInit for inputs marked set up. It also runs after a failed init, to undo the part
// that was done.
void ainGroupDeinit(InputsState& s, InputGroup& g)
{
    for (uint32_t i = 0; i < g.count; ++i) {
        InputRuntime& in = g.inputs[i];
        if (!in.enabled() || !in.setUp()) continue;
        if (in.type <= INPUT_AIN_TYPE_LOCK) {
            adcChannelDeinit(in.line);
            s.timers->destroy(&s.channels[in.line].timer);
        }
        in.flags &= ~kSetUp;
    }
    s.timers->destroy(&s.ainRail.timer);
    adcChannelDeinit(s.ainRail.adc);
}

void ainSettingsApply(InputRuntime& in, const InputAinSettings& e)
{
    pduCopyField(in.name, e.name);
    in.type = e.type;
    // The set-up bit belongs to the runtime, not the settings. It is kept from the input as it
    // was, so a settings change does not make ainGroupInit set a line up twice.
    in.flags = (e.common.flags & ~kSetUp) | (in.flags & kSetUp);
    in.group = e.common.eGroup;
    // Resetting smokeRetrigger lets the next smoke reading count as a first trigger again.
    in.smokeRetrigger = 0;
    in.current = 0;
}

void ainStateEvaluate(InputsState& s, InputRuntime& in)
{
    // x is in mA, since ainGroupPoll stores amperes times 1000. Each type maps bands of x to a
    // status and state: a NAMUR input at 1.8 mA is normal and closed, at 3 mA alarm and open.
    const float x = in.current;
    auto set = [&](PduStatus_t status, uint32_t state) {
        in.status = status;
        in.state = state;
    };
    switch (in.type) {
    case INPUT_AIN_TYPE_SMOKE:
        if (x < 0.4f)
            set(PDU_STATUS_WARNING, AIN_STATE_OPEN_CIRCUIT);
        else if (x < 5)
            set(PDU_STATUS_NORMAL, AIN_STATE_SMOKE_NORMAL);
        else if (x < 20) {
            int64_t now = s.timers->rawSeconds();
            if (now < 0) now = 0;
            // A smoke reading in the 5 to 20 mA band counts only as a first trigger when the input
            // was normal and no window is open. The rail is then power-cycled, the status stays
            // normal, and a window of kSmokeWindowS opens. A second such reading inside the window
            // raises the alarm. For example, at now = 100 a 12 mA read sets smokeRetrigger to 100
            // + kSmokeWindowS, and 12 mA again before then gives ALARM.
            if (in.status == PDU_STATUS_NORMAL && in.smokeRetrigger < now) {
                in.smokeRetrigger = now + timing::kSmokeWindowS;
                syslog(LOG_INFO, "First trigger of smoke sensor \"%s\", rebooting 12V", in.name);
                ainRailReboot(s, timing::kRailCommandRestartS);
                in.state = AIN_STATE_SMOKE_NORMAL;
            } else {
                set(PDU_STATUS_ALARM, AIN_STATE_SMOKE);
            }
        } else
            set(PDU_STATUS_WARNING, AIN_STATE_OVERRANGE);
        break;
    case INPUT_AIN_TYPE_NAMUR:
        if (x < 0.4f)
            set(PDU_STATUS_WARNING, AIN_STATE_OPEN_CIRCUIT);
        else if (x < 2.5f)
            set(PDU_STATUS_NORMAL, AIN_STATE_NAMUR_CLOSED);
        else if (x < 6)
            set(PDU_STATUS_ALARM, AIN_STATE_NAMUR_OPEN);
        else
            set(PDU_STATUS_WARNING, AIN_STATE_OVERRANGE);
        break;
    case INPUT_AIN_TYPE_FLOOD:
        if (x < 1)
            set(PDU_STATUS_NORMAL, AIN_STATE_NO_WATER);
        else if (x < 9)
            set(PDU_STATUS_ALARM, AIN_STATE_WATER);
        else
            set(PDU_STATUS_WARNING, AIN_STATE_OVERRANGE);
        break;
    case INPUT_AIN_TYPE_LOCK:
        if (x < 0.4f)
            set(PDU_STATUS_WARNING, AIN_STATE_OPEN_CIRCUIT);
        else if (x < 1)
            set(PDU_STATUS_NORMAL, AIN_STATE_2FA_INACTIVE);
        else if (x < 10)
            set(PDU_STATUS_ALARM, AIN_STATE_2FA_ACTIVE);
        else
            set(PDU_STATUS_WARNING, AIN_STATE_OVERRANGE);
        break;
    // Other types keep the status and state they had.
    default: break;
    }
}

void ainGroupPoll(InputsState& s, InputGroup& g)
{
    // Nothing is read while the rail is off, settling or overloaded.
    if (!railCheck(s, s.ainRail, &g)) return;
    for (uint32_t i = 0; i < g.count; ++i) {
        InputRuntime& in = g.inputs[i];
        // prevStatus is taken for every input, skipped ones too, so a skipped input never shows a
        // change.
        in.prevStatus = in.status;
        if (!in.enabled() || !in.setUp() || in.line < 0 || s.channels[in.line].disabled) continue;
        int mv = adcChannelValueGet(in.line);
        if (mv < 0) mv = 0;
        // Shunt voltage to current: 1.2 V over a 100 Ω shunt would be 0.012 A, stored as 12 mA.
        // Values under kZeroClampA read as 0.
        double amperes = mv / 1000.0 / timing::kShuntOhms;
        if (amperes < timing::kZeroClampA) amperes = 0;
        in.current = (float)(amperes * 1000.0);
        if (amperes > timing::kOverCurrentA) {
            overCurrent(s, in, (int)i, amperes);
            continue;
        }
        // An in-range read ends the back-off, so the next over-current starts again at the first
        // step.
        s.channels[in.line].step = 0;
        ainStateEvaluate(s, in);
        if (in.status != in.prevStatus) {
            announce(in, (int)i);
            // Right after it: a crash before this announces it once more at
            // worst, never loses it.
            inputsHistoryRecord(s);
        }
    }
}

}  // namespace inputd
