// extdevd: the external-devices service. Drives the devices on the external
// serial lines and the 1-Wire bus through one driver per device type,
// publishes the external-devices report and serves the command channel.
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "board.h"
#include "commands.h"
#include "core.h"
#include "framework.h"
#include "onewire.h"
#include "pdu/acs_channel.h"
#include "pdu/acs_settings.h"
#include "pdu/devices.h"
#include "pdu/extdevcmd.h"
#include "pdu/extlog.h"
#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/log.h"
#include "pdu/mail.h"
#include "pdu/serial.h"
#include "pdu/service.h"
#include "pdu/trap.h"
#include "timing.h"

namespace extdevd {

namespace {

pdu::Service* gService = nullptr;

void heartbeatTick()
{
    if (gService) gService->heartbeat();
}

class Extdevd : public pdu::Service {
public:
    Extdevd()
        : pdu::Service(pdu::ServiceOptions{
              .ident = "[EXTDEV]",
              .logOption = LOG_NDELAY,
              .facility = LOG_DAEMON,
              .periodUs = timing::kPassPeriodUs,
              .stopSignals = {SIGINT},
              .ignoreSigpipe = false,
              .heartbeatEachPass = false,
          })
    {
    }

protected:
    bool openEndpoints() override
    {
        ServiceState& st = serviceState();
        pduSMTPBegin();
        if (pduTrapQueueClientBegin() != 0) return false;
        if (extdevServerBegin() != 0) {
            syslog(LOG_ERR, "Unable to open extdev service socket: %s", std::strerror(errno));
            return false;
        }
        if (reportShmemCreate(REPORT_TYPE_EXTDEV, &st.extdevHandle) != 0) {
            syslog(LOG_ERR, "Unable to get shared memory: %s", std::strerror(errno));
            return false;
        }
        reportLockApiInit(REPORT_TYPE_EXTDEV);
        reportShmemInit(REPORT_TYPE_RELAYS, &st.relaysHandle);
        reportLockApiInit(REPORT_TYPE_RELAYS);
        reportShmemInit(REPORT_TYPE_INPUTS, &st.inputsHandle);
        reportLockApiInit(REPORT_TYPE_INPUTS);
        // Card and PIN events fail at the client until access control answers.
        if (pduAcsApiBegin() != 0) syslog(LOG_ERR, "Unable to init ACS api");
        // What the process before announced: the devices go on from it.
        devicesHistoryLoad();
        return true;
    }

    void closeEndpoints() override
    {
        ServiceState& st = serviceState();
        extdevServerEnd();
        pduSMTPEnd();
        pduTrapQueueClientEnd();
        pduAcsApiEnd();
        reportShmemDeinit(&st.relaysHandle);
        reportShmemDeinit(&st.inputsHandle);
        reportLockApiDeinit(REPORT_TYPE_RELAYS);
        reportLockApiDeinit(REPORT_TYPE_INPUTS);
        // The report's segment stays: readers keep the last report.
        reportShmemDeinit(&st.extdevHandle);
        reportLockApiDeinit(REPORT_TYPE_EXTDEV);
    }

    bool startPass() override
    {
        ServiceState& st = serviceState();
        st.passCompleted = false;
        // Each file is marked seen before it is read: a change saved while
        // the pass starts counts as the next one, not as seen.
        settingsNetworkLastChangeUpdate();
        muxInit();

        ExtendedLogConfig extlog{};
        extendedLogConfigLoad(&extlog);
        st.extendedLog = extlog.devices != 0;
        if (st.extendedLog) syslog(LOG_INFO, PDU_EVENT_MARK " Extended log for devices is enabled");

        settingsDeviceLastChangeUpdate();
        if (pduFileLoaded(devicesConfigLoad(&st.settings))) {
            lockCardFilesPrune(&st.settings);
            devicesBuild(&st.table, &st.settings);
        } else {
            syslog(LOG_ERR, "Unable to parse devices settings");
        }

        settingsSerialLastChangeUpdate();
        if (!serialBusesInit()) syslog(LOG_ERR, "Unable to parse serial settings");

        if (anyThermometerEnabled(&st.settings)) {
            if (!oneWire_.joinable()) {
                gOneWireRun = true;
                try {
                    oneWire_ = std::thread(oneWireThread);
                } catch (const std::system_error&) {
                    gOneWireRun = false;
                    syslog(LOG_ERR, "Unable to create one-wire thread");
                    return false;
                }
            }
            sleepMicroseconds(timing::kOneWireStartWaitUs);
        } else {
            oneWireStop();
        }

        devicesInitAll(&st.table);
        return true;
    }

    bool step() override
    {
        ServiceState& st = serviceState();
        reportRelaysParse(&st.relaysHandle, &st.relays);
        reportInputsParse(&st.inputsHandle, &st.inputs);

        if (checkDeviceSettingsChanged()) {
            syslog(LOG_INFO, "Applying new settings");
            if (!pduFileLoaded(devicesConfigLoad(&st.settings))) return false;
            if (devicesApplyInPlace(&st.table, &st.settings) != 1) return false;
        }
        if (checkSerialSettingsChanged() || checkNetworkSettingsChanged()) {
            syslog(LOG_INFO, "Applying new settings");
            return false;
        }
        settingsReloadInputsAndAcs();

        commandQueueServe(&st.table, heartbeatTick);
        devicesPollAll(&st.table, heartbeatTick);
        // The record of the devices as they stand (each was recorded after
        // its poll): a device removed from the list goes with its entry.
        devicesHistoryRecord(&st.table);

        devicesReportBuild(&st.table, &st.report);
        if (st.extdevHandle.addr == nullptr || reportCopyIn(&st.extdevHandle, &st.report, sizeof st.report) != 0)
            syslog(LOG_ERR, "Can't attach shared memory");

        st.passCompleted = true;
        heartbeatTick();
        return true;
    }

    void endPass() override
    {
        ServiceState& st = serviceState();
        devicesDeinitAll(&st.table);
        serialBusesDeinit();
        oneWireStop();
        muxDeInit();
    }

private:
    void oneWireStop()
    {
        if (!oneWire_.joinable()) return;
        gOneWireRun = false;
        oneWire_.join();
    }

    std::thread oneWire_;
};

}  // namespace

}  // namespace extdevd

int main(int argc, char** argv)
{
    extdevd::deviceOpsSetup();
    extdevd::Extdevd service;
    extdevd::gService = &service;
    int rc = service.run(argc, argv);
    extdevd::gService = nullptr;
    return rc;
}
