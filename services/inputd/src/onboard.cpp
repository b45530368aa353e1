// The on-board input: the hit (shock) detector and its thread, which waits
// for edges of the detector's interrupt line.
#include <syslog.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "board.h"
#include "inputd.h"
#include "pdu/trap.h"
#include "pdu/util.h"

namespace inputd {

namespace {

// Runs the hit detector as the on-board input. Setup retries the detector's init, sets its
// polarity and interrupt edge, then starts a thread that waits for edges and writes the shared hit
// flag under the mutex. Each main-loop poll reads that flag and turns a new alarm into a trap, a
// mail and a log entry. Init must come before poll, and deinit stops and joins the thread before
// the detector is released.
void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void hitDetectorPollThread(InputsState* s)
{
    HitDetector& d = s->hitDetector;
    int edges = gpioLineEdgeOpen(timing::kHitLine);
    if (edges < 0) {
        syslog(LOG_ERR, "Unable to open Hit Detector GPIO");
        return;
    }
    // A failed wait leaves hit at its last value. An edge (r == 1) sets it, and any other
    // non-negative result clears it.
    bool hit = false;
    while (d.running) {
        int r = gpioLineEdgeWait(edges, timing::kHitWaitMs);
        bool failed = r < 0;
        if (failed)
            syslog(LOG_ERR, "Error Occured while Reading Hit Detector GPIO");
        else
            hit = r == 1;
        // wait_for releases the mutex while it sleeps, so hitFlagGet is never blocked for the
        // whole hold time.
        std::unique_lock lock(d.mutex);
        d.hit = hit;
        // A hit holds for a while; a failed wait is not tried again at once.
        if (r != 0 && d.running)
            d.wake.wait_for(lock, std::chrono::milliseconds(failed ? timing::kHitWaitMs : timing::kHitHoldMs),
                            [&] { return !d.running; });
    }
    gpioLineEdgeClose(edges);
}

void hitThreadStop(HitDetector& d)
{
    // Returns without doing anything when no thread was started, for example when setup failed or
    // the input was disabled.
    if (!d.thread.joinable()) return;
    {
        // running is cleared under the mutex so the waiting thread's predicate cannot miss it
        // between its check and its sleep; join then returns once the thread has closed its edge
        // line.
        std::lock_guard lock(d.mutex);
        d.running = false;
    }
    d.wake.notify_all();
    d.thread.join();
}

}  // namespace

bool hitFlagGet(InputsState& s)
{
    std::lock_guard lock(s.hitDetector.mutex);
    return s.hitDetector.hit;
}

int hitDetectorSetup(InputsState& s, uint8_t duration, uint8_t strength)
{
    // Each failed init is undone before the next try. With a limit of 3, the third failure returns
    // -1 after two pauses.
    int tries = 0;
    while (hitDetectorInit() != 1) {
        hitDetectorDeinit();
        if (++tries >= timing::kHitInitTries) {
            syslog(LOG_ERR, "Failed to initialize hit detector");
            return -1;
        }
        pause(timing::kHitInitPauseMs);
    }
    if (hitDetectorSetActiveLevel(0) != 1) {
        syslog(LOG_ERR, "Failed to change hit detector polarity");
        return -1;
    }
    pause(timing::kHitPolarityWaitMs);
    if (hitDetectorGetGPIO() != 1) {
        syslog(LOG_ERR, "Hit detector polarity didn't change!");
        return -1;
    }
    // Impact length and strength failures only warn: the detector still runs with whatever values
    // it holds.
    if (hitDetectorSetImpactLength(duration) != 1)
        syslog(LOG_WARNING, "Failed to setup hit detector: couldn't adjust impact duration");
    if (hitDetectorSetImpactStrength(strength) != 1)
        syslog(LOG_WARNING, "Failed to setup hit detector: couldn't adjust impact strength");
    if (gpioLineSetInputEdge(timing::kHitLine, timing::kHitEdgeFalling) != 0) {
        syslog(LOG_ERR, "Failed to change hit detector GPIO edge");
        return -1;
    }
    HitDetector& d = s.hitDetector;
    {
        std::lock_guard lock(d.mutex);
        d.hit = false;
    }
    // Set before the thread starts so its loop does not end at once; it is cleared again if the
    // thread cannot be created.
    d.running = true;
    try {
        d.thread = std::thread(hitDetectorPollThread, &s);
    } catch (const std::system_error&) {
        syslog(LOG_ERR, "Failed to setup hit detector: couldn't create poll thread");
        d.running = false;
        return -1;
    }
    return 0;
}

int onboardGroupInit(InputsState& s, InputGroup& g)
{
    modelSettingsLoad(&s.model);
    int rc = 0;
    for (uint32_t i = 0; i < g.count; ++i) {
        InputRuntime& in = g.inputs[i];
        in.cls = INPUT_CLASS_ONBOARD;
        in.uri = inputsHitDetectorUriGet();
        // A model without the accelerometer flag gets its hit detector disabled before setup, so
        // no thread is started for it. rc keeps the last setup result.
        if (in.type == INPUT_OB_TYPE_HIT_DETECTOR) {
            if (!(s.model.flags & kModelHasAccelerometer)) {
                std::printf("Model doens't have accel\n");
                std::fflush(stdout);
                in.flags &= ~kCommonEnabled;
            }
            if (in.enabled()) rc = hitDetectorSetup(s, in.hit.impactDuration, in.hit.impactStrength);
        }
        in.flags |= kSetUp;
    }
    return rc;
}

void onboardGroupDeinit(InputsState& s, InputGroup& g)
{
    // Looks only at the first input, since setup ran only for an enabled hit detector.
    if (g.count == 0 || !g.inputs[0].enabled()) return;
    hitThreadStop(s.hitDetector);
    hitDetectorDeinit();
}

void onboardSettingsApply(InputRuntime& in, const InputObSettings& e)
{
    pduCopyField(in.name, e.name);
    in.type = e.type;
    if (e.type == INPUT_OB_TYPE_HIT_DETECTOR && in.enabled()) {
        // Compared against the old runtime values, so only changed settings reach the hardware;
        // in.hit is overwritten with all of e.hit afterwards.
        if (e.hit.impactStrength != in.hit.impactStrength) {
            in.hit.impactStrength = e.hit.impactStrength;
            if (hitDetectorSetImpactStrength(e.hit.impactStrength) != 1)
                syslog(LOG_WARNING, "Failed to set impact strength for hit detector");
        }
        if (e.hit.impactDuration != in.hit.impactDuration) {
            in.hit.impactDuration = e.hit.impactDuration;
            if (hitDetectorSetImpactLength(e.hit.impactDuration) != 1)
                syslog(LOG_WARNING, "Failed to set impact duration for hit detector");
        }
    }
    in.hitDetected = false;
    // Every flag comes from the settings except the set-up bit, which keeps its runtime value.
    in.flags = (e.common.flags & ~kSetUp) | (in.flags & kSetUp);
    in.group = e.common.eGroup;
    in.hit = e.hit;
}

void onboardGroupPoll(InputsState& s, InputGroup& g)
{
    for (uint32_t i = 0; i < g.count; ++i) {
        InputRuntime& in = g.inputs[i];
        if (!in.enabled()) continue;
        in.prevStatus = in.status;
        if (in.type != INPUT_OB_TYPE_HIT_DETECTOR) continue;
        bool hit = hitFlagGet(s);
        in.status = hit ? PDU_STATUS_ALARM : PDU_STATUS_NORMAL;
        in.state = hit ? OB_STATE_HIT : OB_STATE_NORMAL;
        in.hitDetected = hit;
        // Only a change into alarm is announced; the return to normal is silent.
        if (in.status == in.prevStatus || in.status != PDU_STATUS_ALARM) continue;
        if (in.flags & kCommonTrap) pduTrapQueueClientSend(TRAP_HIT_DETECTOR, 0, nullptr);
        char name[24];
        inputNameGet(in, name, sizeof name);
        char text[128];
        std::snprintf(text, sizeof text, "%s: %s", name, inputsOnboardMessageGet(1, OB_STATE_HIT));
        inputEventMail(in, text);
        inputEventLog(text);
    }
}

}  // namespace inputd
