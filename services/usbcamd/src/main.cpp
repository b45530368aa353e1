// usbcamd: the USB camera service. Serves the cameras of the three USB ports
// over RTSP, to the web back end's stream sockets and as snapshots, owns the
// second network port and writes the USB report.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/reports.h"
#include "pdu/service.h"
#include "pdu/usb.h"
#include "timing.h"
#include "usbcam.h"

namespace usbcam {

namespace {

constexpr uint32_t kPassPeriodUs = 1000;  // the stream poll paces the loop

class UsbService : public pdu::Service {
public:
    UsbService() : pdu::Service(options()) {}

private:
    static pdu::ServiceOptions options()
    {
        pdu::ServiceOptions o;
        o.ident = "[USB]";
        o.periodUs = kPassPeriodUs;
        return o;
    }

    // Returns false at the first endpoint that fails; closeEndpoints copes with a partial open
    // through the checks on segment_, shmId_ and rtspStarted_.
    bool openEndpoints() override
    {
        if (reportShmemCreate(REPORT_TYPE_USB, &report_) != 0) {
            syslog(LOG_ERR, "Unable to get shared memory: %s", std::strerror(errno));
            return false;
        }
        shmId_ = report_.shmId;
        segment_ = report_.addr;
        reportLockApiInit(REPORT_TYPE_USB);
        if (!usbCamRequestSocketOpen()) {
            return false;
        }
        // Every port starts with no listening socket, no stream clients and no web users before
        // the RTSP server and the stream sockets are opened.
        for (CameraPortState& p : state().ports) {
            p.listenFd = -1;
            for (int& fd : p.clientFds) {
                fd = -1;
            }
            p.clientCount = 0;
            p.webUsers = 0;
        }
        if (!usbCamRtspStart()) {
            syslog(LOG_ERR, "RTSP server failed to start");
            return false;
        }
        rtspStarted_ = true;
        if (!usbCamStreamSocketsOpen()) {
            syslog(LOG_ERR, "Failed to open camera stream sockets");
            return false;
        }
        return true;
    }

    void closeEndpoints() override
    {
        usbCamStreamSocketsClose();
        if (segment_) {
            shmdt(segment_);
            segment_ = nullptr;
        }
        if (shmId_ >= 0) {
            // IPC_RMID removes the report segment once it has been detached.
            shmctl(shmId_, IPC_RMID, nullptr);
            shmId_ = -1;
        }
        reportLockApiDeinit(REPORT_TYPE_USB);
        usbCamRequestSocketClose();
        if (rtspStarted_) {
            usbCamRtspStop();
        }
    }

    static void settingsLoad()
    {
        UsbCamerasConfig cams{};
        if (!pduFileLoaded(usbCamerasConfigLoad(&cams))) {
            // The loader leaves the defaults: a file never keeps the service down.
            syslog(LOG_ERR, "Failed to load USB cameras config, using the defaults");
        }
        UsbServiceState& s = state();
        {
            std::lock_guard lock(s.settingsMutex);
            s.cams = cams;
        }
        // A port with no bound device is marked disconnected with its maximum resolution reset.
        for (CameraPortState& p : s.ports) {
            if (!p.deviceName[0]) {
                p.connected = false;
                p.maxResolution = 0;
            }
        }
    }

    static bool lanBridged()
    {
        LanConfig lan{};
        return pduFileLoaded(lanConfigLoad(&lan)) && lan.mode == LAN_MODE_BRIDGE;
    }

    bool startPass() override
    {
        // The settings are loaded once before the network is brought up and again after the change
        // marks below.
        settingsLoad();
        // Initialise: the stream sockets and their clients survive.
        if (lanBridged()) {
            usbCamBridgeUp();
        } else {
            usbCamNetUp("eth1");
        }
        // Marked seen before the loads: a change saved while they load counts
        // as the next one, not as seen.
        settingsUsbCamsLastChangeUpdate();
        settingsUserLastChangeUpdate();
        settingsLoad();
        UsbServiceState& s = state();
        UsersConfig users{};
        const bool usersLoaded = pduFileLoaded(userSettingsLoad(&users));
        if (!usersLoaded) {
            syslog(LOG_WARNING, "Failed to load user config");
            users = UsersConfig{};
        }
        {
            std::lock_guard lock(s.settingsMutex);
            s.users = users;
        }
        // With connected false, a slot still bound to the same node is bound anew by the scan,
        // since usbCamBind skips a node only while its port reads as connected.
        for (CameraPortState& p : s.ports) {
            p.connected = false;
        }
        usleep(timing::kInitSettleMs * 1000);
        usbCamScan();
        return true;
    }

    void camsChanged()
    {
        UsbCamerasConfig fresh{};
        UsbServiceState& s = state();
        // Marked seen before the load (and the rebinds after it, which take
        // their time): a change saved meanwhile is the next one.
        settingsUsbCamsLastChangeUpdate();
        if (pduFileLoaded(usbCamerasConfigLoad(&fresh))) {
            UsbCamerasConfig old;
            bool differs;
            {
                std::lock_guard lock(s.settingsMutex);
                old = s.cams;
                // The whole config is compared bytewise, but only ports whose resolution, fps or
                // brightness changed are rebound below.
                differs = std::memcmp(&old, &fresh, sizeof fresh) != 0;
                if (differs) {
                    s.cams = fresh;
                }
            }
            if (differs) {
                syslog(LOG_INFO, "USB Camera config changed by user, applying camera settings...");
                for (int port = 0; port < kPorts; ++port) {
                    const UsbCameraConfig& a = old.cams[port];
                    const UsbCameraConfig& b = fresh.cams[port];
                    CameraPortState& p = s.ports[port];
                    if ((a.resolution == b.resolution && a.fps == b.fps && a.brightness == b.brightness) ||
                        !p.connected.load() || !p.deviceName[0]) {
                        continue;
                    }
                    // The node name is copied out before unbinding, because the unbind clears the
                    // port and so empties p.deviceName.
                    char name[32];
                    const char* slash = std::strrchr(p.deviceName, '/');
                    std::snprintf(name, sizeof name, "%s", slash ? slash + 1 : p.deviceName);
                    usbCamUnbind(name);
                    usbCamBind(name);
                }
            }
        }
    }

    void reportWrite()
    {
        UsbReport report{};
        // Connected ports are packed into the report in port order: with ports 0 and 2 connected,
        // cameras[0] holds port 0, cameras[1] holds port 2 and num is 2.
        for (int port = 0; port < kPorts; ++port) {
            const CameraPortState& p = state().ports[port];
            if (p.connected.load()) {
                report.cameras[report.num].portIdx = static_cast<uint8_t>(port);
                report.cameras[report.num].maxResolution = p.maxResolution.load();
                ++report.num;
            }
        }
        report.lastTimeUpdated = static_cast<int32_t>(time(nullptr));
        report.lastTimeRequested = 0;
        reportUsbSerialize(segment_, &report);
    }

    bool step() override
    {
        usbCamRequestsProcess();
        // The loop counts as active when a web stream start is pending or any port has both web
        // users and stream clients; that picks the shorter poll timeout.
        bool active = usbCamWebStartsWaiting();
        for (int port = 0; port < kPorts; ++port) {
            usbCamWebStreamsCheck(port);
            const CameraPortState& p = state().ports[port];
            active = active || (p.webUsers > 0 && p.clientCount > 0);
        }
        usbCamStreamPoll(active ? timing::kStreamPollActiveMs : timing::kStreamPollIdleMs);
        heartbeat();
        if (checkUsbCamsSettingsChanged()) {
            camsChanged();
        }
        if (checkUserSettingsChanged()) {
            UsersConfig users{};
            if (pduFileLoaded(userSettingsLoad(&users))) {
                std::lock_guard lock(state().settingsMutex);
                state().users = users;
                syslog(LOG_INFO, "User config reloaded");
            } else {
                syslog(LOG_WARNING, "Failed to reload user config");
            }
        }
        reportWrite();
        heartbeat();
        return true;
    }

    void endPass() override
    {
        // All cameras are unbound first; the network is then taken down in whichever mode the LAN
        // config names at this moment.
        usbCamStopAll();
        if (lanBridged()) {
            usbCamBridgeDown();
        } else {
            usbCamNetDown("eth1");
        }
    }

    ReportShmem report_;
    int shmId_ = -1;
    void* segment_ = nullptr;
    bool rtspStarted_ = false;
};

}  // namespace

}  // namespace usbcam

int main(int argc, char** argv)
{
    // run drives the service through its opening, passes and closing, and its result becomes the
    // exit status.
    usbcam::UsbService service;
    return service.run(argc, argv);
}
