#include "mainstep.h"

#include <syslog.h>

#include <chrono>
#include <mutex>

#include "ats_link.h"
#include "context.h"
#include "pdu/files.h"
#include "pdu/model.h"
#include "pdu/ledlevels.h"
#include "pdu/powerunit.h"
#include "pdu/serial.h"
#include "units.h"

namespace relayd {

bool MainStep::iterate()
{
    Context& c = ctx();
    uint32_t counters[3] = {c.modbusProgress.load(), c.requestProgress.load(), c.updateProgress.load()};
    SupervisionResult r = supervision_.iterate(counters, now_());
    bool pollsGoOn = counters[0] != lastModbusProgress_;  // since the last iteration
    lastModbusProgress_ = counters[0];
    static const char* const kHungText[3] = {"Modbus-thread does not answer", "Request-thread does not answer",
                                             "Update-thread does not answer"};
    for (int i = 0; i < 3; ++i) {
        if (r.hung[i]) {
            syslog(LOG_ERR, "%s", kHungText[i]);
            c.workersRunning = false;
        }
    }
    if (r.postHeartbeat) heartbeatPost();
    {
        std::lock_guard config(c.configLock);
        // The sockets settings are followed by the Modbus-thread, each poll
        // cycle (cpdusSettingsFollow): a renamed outlet shows at once.
        if (checkLedLevelsSettingsChanged()) ledLevelsPending_ = true;
        if (checkCalibrationSettingsChanged()) calibrationPending_ = true;
        if (hasAts_ && checkInternalAtsSettingsChanged()) {
            syslog(LOG_INFO, "Applying new internal ATS config");
            if (pduFileLoaded(internalAtsConfigLoad(&ats_)))
                atsPending_ = true;
            else
                syslog(LOG_ERR, "Can't load internal ATS config");
        }
        if (checkSerialSettingsChanged()) {
            // The line may have to change mode: a new pass decides.
            syslog(LOG_INFO, "Applying new serial config");
            serialChanged_ = true;
            c.workersRunning = false;
        }
    }
    if (!(ledLevelsPending_ || calibrationPending_ || atsPending_) || !c.workersRunning) return c.workersRunning;
    // The units are read by the Modbus-thread under busLock, and busLock
    // always comes before configLock.
    // A Modbus-thread that goes round frees the bus between its units: worth
    // a short wait. One that stands still may be stuck holding it: no wait.
    std::unique_lock bus(c.busLock, std::defer_lock);
    bool got = pollsGoOn ? bus.try_lock_for(std::chrono::milliseconds(timing::kApplyBusWaitMs)) : bus.try_lock();
    if (!got) return c.workersRunning;
    if (atsPending_) {  // under busLock alone: the apply may write the priority line
        atsPending_ = false;
        // Read again: relayd's own saves (the switch's version, a priority
        // line turned at the switch) are made under busLock, and one may have
        // come since the look above; applying that look would undo it.
        if (pduFileLoaded(internalAtsConfigLoad(&ats_)))
            internalAtsSettingsApply(ats_);
        else
            syslog(LOG_ERR, "Can't load internal ATS config");
    }
    std::lock_guard config(c.configLock);
    if (ledLevelsPending_) {
        ledLevelsPending_ = false;
        syslog(LOG_INFO, "Applying new led levels config");
        if (!ledLevelsApply()) {
            syslog(LOG_INFO, "Bad led levels config, saving default");
            ledLevelsStore();
            settingsLedLevelsLastChangeUpdate();
        }
    }
    // The own unit's calibration file: applied in place, as request command 9
    // does it (defaults are written back when it does not fit).
    if (calibrationPending_) {
        calibrationPending_ = false;
        if (cpduGet(0) != nullptr) {
            syslog(LOG_INFO, "Updating PDU calibration...");
            if (calibrationLoad(cpduGet(0)))
                syslog(LOG_INFO, "PDU calibration successfully updated");
            else
                syslog(LOG_ERR, "PDU calibration failed");
            settingsCalibrationLastChangeUpdate();
        }
    }
    return c.workersRunning;
}

}  // namespace relayd
