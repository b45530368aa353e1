// The service core: reports, settings with their retries, the display's
// bring-up, the loading screen, the 30-ms pass, the settings watch and the
// circuit-breaker alert.
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "displayd.h"
#include "pdu/files.h"
#include "pdu/sensors.h"

namespace displayd {

namespace {

constexpr uint32_t kKeypadPanelType = 5;  // DeviceType_t: reports nothing

// A settings file that does not exist gives the area's defaults, which the
// loader leaves in the record: the panel runs on them. The model parameters
// have no defaults of their own: without the file the panel shows an empty
// model. A file that exists but cannot be read is a failure (and retried).
bool loaded(int rc, const char* path)
{
    // For example, an I/O error on a file that does not exist counts as loaded with defaults,
    // while the same error on a file that exists counts as a failure.
    return pduFileLoaded(rc) || (rc == PDU_FILE_IO_ERROR && !pdu_file_exist(path));
}

// The area's change stamp is taken before each load, so a change is seen
// once it was made after the load began (the service's own saves too).
template <class Record, class Loader>
bool loadWithRetry(Platform& platform, Record* record, Loader load, const char* path, void (*stamp)())
{
    // Tries kSettingsRetries + 1 loads in total. Between tries it waits kRetryRounds rounds of
    // kRetryRoundMs, with a heartbeat each round, and it stops early once the platform stops
    // running. On false, the record holds whatever the last failed load left in it.
    for (int attempt = 0;; ++attempt) {
        stamp();
        if (loaded(load(record), path)) {
            return true;
        }
        if (attempt == timing::kSettingsRetries || !platform.running()) {
            return false;
        }
        for (int round = 0; round < timing::kRetryRounds && platform.running(); ++round) {
            platform.sleepMs(timing::kRetryRoundMs);
            platform.heartbeat();
        }
    }
}

// Loads into a copy: a failed reload keeps the record in use.
template <class Record, class Loader>
bool reloadKeeping(Record* record, Loader load, const char* path, void (*stamp)() = nullptr)
{
    if (stamp) {
        stamp();
    }
    Record fresh;
    // Zeroed, so fields the loader does not set are 0 rather than leftovers.
    std::memset(&fresh, 0, sizeof fresh);
    if (!loaded(load(&fresh), path)) {
        return false;
    }
    *record = fresh;
    return true;
}

// Counts enabled entries among the first number. The count is clamped to capacity, so an oversized
// number never reads past the array.
int enabledCount(uint8_t number, int capacity, const auto* entries)
{
    int n = 0;
    for (int i = 0; i < number && i < capacity; ++i) {
        n += (entries[i].common.flags & kCommonEnabled) ? 1 : 0;
    }
    return n;
}

}  // namespace

Displayd::Displayd(Platform& p, std::string fbPath, std::string keyPath)
    : platform(p), keyPath_(std::move(keyPath)), fb_(fbPath), hasFb_(!fbPath.empty())
{
    if (hasFb_) {
        display.setFlush([this](const uint8_t* frame, int first, int last) { fb_.flush(frame, first, last); });
    }
}

Displayd::~Displayd()
{
    keyDeviceClose();
    // The expressions are freed only when all three compiled, because displayBringUp frees any
    // partly compiled set itself.
    if (regexReady_) {
        regfree(&reHalves_);
        regfree(&reOctets_);
        regfree(&reMacHalves_);
    }
}

int Displayd::reportsAttach()
{
    struct Report {
        ReportType_t type;
        ReportShmem* handle;
        const char* failure;
    } reports[] = {{REPORT_TYPE_RELAYS, &relaysShm, "Unable To Initialize Relays Report Shared Memory"},
                   {REPORT_TYPE_INPUTS, &inputsShm, "Unable To Initialize Inputs Report Shared Memory"},
                   {REPORT_TYPE_EXTDEV, &extdevShm, "Unable To Initialize Device Report Shared Memory"}};
    // Attaches relays, inputs and extdev in that order, setting up each type's lock API right
    // after its shared memory. The first failure logs and returns 255, leaving the reports
    // attached so far as they are.
    for (const Report& r : reports) {
        if (reportShmemInit(r.type, r.handle) != 0) {
            syslog(LOG_ERR, "%s", r.failure);
            return 255;
        }
        reportLockApiInit(r.type);
    }
    return 0;
}

void Displayd::reportsDetach()
{
    reportShmemDeinit(&relaysShm);
    reportShmemDeinit(&inputsShm);
    reportShmemDeinit(&extdevShm);
}

// A settings file still unusable after the last load leaves what its
// loader gives on a failure, the area's defaults: a file, however it came to
// be, never keeps the panel down. false only when told to stop meanwhile.
bool Displayd::displaySettingsLoadWithRetry()
{
    if (!loadWithRetry(platform, &displaySettings, displayConfigLoad, PDU_DISPLAY_SETTINGS_PATH,
                       settingsDisplayLastChangeUpdate)) {
        syslog(LOG_ERR, "Loading Display Config Failed!");
        displayConfigDefaultsGet(&displaySettings);
        syslog(LOG_ERR, "The panel runs on the default display settings");
    }
    // Even on failure the defaults are in place, so the result reflects only whether the service
    // was told to stop.
    return platform.running();
}

bool Displayd::settingsLoadAll()
{
    // Each failed load is logged and the others still run. The DHCP address is resolved whatever
    // the LAN load returned.
    if (!loadWithRetry(platform, &lan, lanConfigLoad, PDU_LAN_CONFIG_PATH, settingsNetworkLastChangeUpdate)) {
        syslog(LOG_ERR, "Loading LAN Config Failed!");
    }
    lanConfigResolveDhcpAddress(&lan);
    if (!loadWithRetry(platform, &devices, devicesViewLoad, devicesViewPath(), devicesViewStampUpdate)) {
        syslog(LOG_ERR, "Loading Devices Config Failed!");
    }
    if (!loadWithRetry(platform, &inputs, inputsConfigLoad, PDU_INPUTS_CONFIG_PATH, settingsInputsLastChangeUpdate)) {
        syslog(LOG_ERR, "Loading Inputs Config Failed!");
    }
    if (!loadWithRetry(platform, &model, modelSettingsLoad, PDU_MODEL_PARAMS_PATH, settingsModelLastChangeUpdate)) {
        syslog(LOG_ERR, "Loading Model Config Failed!");
    }
    if (!platform.running()) {
        return false;
    }
    // The reports are read only after every load, and only while still running.
    reportRelaysParse(&relaysShm, &relays);
    reportInputsParse(&inputsShm, &inputsReport);
    reportExtdevParse(&extdevShm, &extdev);
    return true;
}

bool Displayd::displayBringUp()
{
    // Rotation is 270 degrees when the settings say rotated, else 90. A frame buffer that fails to
    // open does not fail the bring-up.
    display.setRotation(displaySettings.rotated ? panel::Rotation::Deg270 : panel::Rotation::Deg90);
    if (hasFb_ && !fb_.open()) {
        // The board may bring its frame buffer up later: flushes open it then.
        syslog(LOG_ERR, "Can't open frame buffer %s: %s", fb_.path().c_str(), std::strerror(errno));
    }
    backlightSet(displaySettings.brightness);
    if (!regexReady_) {
        // Compiles the three expressions once. A failure frees those compiled before it and leaves
        // regexReady_ false, so the next bring-up compiles all three again.
        if (regcomp(&reHalves_, kHalvesExpression, REG_EXTENDED) != 0) {
            return false;
        }
        if (regcomp(&reOctets_, kOctetsExpression, REG_EXTENDED) != 0) {
            regfree(&reHalves_);
            return false;
        }
        if (regcomp(&reMacHalves_, kMacHalvesExpression, REG_EXTENDED) != 0) {
            regfree(&reHalves_);
            regfree(&reOctets_);
            return false;
        }
        regexReady_ = true;
    }
    return true;
}

bool Displayd::startUp()
{
    // The display settings come first because the bring-up uses their rotation and brightness. The
    // other settings and the reports follow.
    if (!displaySettingsLoadWithRetry()) {
        return false;
    }
    keyDeviceOpen();
    if (!displayBringUp()) {
        return false;
    }
    return settingsLoadAll();
}

bool Displayd::reportsMatchSettings() const
{
    // The inputs report must list as many onboard, digital and analog inputs as the settings
    // enable. The device report must list every enabled device except keypad panels. Any
    // difference means the reporting side has not yet caught up with the settings.
    if (enabledCount(inputs.obNumber, kInputsMaxOnboard, inputs.onboards) != inputsReport.obNumber) {
        return false;
    }
    if (enabledCount(inputs.dinNumber, kInputsMaxDin, inputs.dins) != inputsReport.dinNumber) {
        return false;
    }
    if (enabledCount(inputs.ainNumber, kInputsMaxAin, inputs.ains) != inputsReport.ainNumber) {
        return false;
    }
    int reporting = 0;
    for (int i = 0; i < devices.count && i < kDevicesViewMax; ++i) {
        reporting += devices.device[i].enabled && devices.device[i].type != kKeypadPanelType ? 1 : 0;
    }
    return reporting == extdev.num;
}

void Displayd::loadingScreenShow(const char* text) { obj.labels[0]->setText(text); }

void Displayd::loadingScreenRun()
{
    display.clean();
    obj = PageObjects{};
    obj.alertImage = display.createImage();
    obj.alertImage->setImage(&panel::images::logo);
    obj.alertImage->setPos(5, 25);
    // All three texts are 10 characters wide, so the dots grow without the label moving.
    static const char* const kSteps[] = {"Loading.  ", "Loading.. ", "Loading..."};
    obj.labels[0] = newLabel(0);
    obj.labels[0]->setText(kSteps[0]);
    // Placed once by the first text's width, as the other two are as wide.
    obj.labels[0]->setPos(textAlignX(kSteps[0], true), 69);
    int step = 0;
    // A stop request ends the wait too.
    while (platform.running() && (relays.pdu[0].phaseNum == 0 || !reportsMatchSettings())) {
        loadingScreenShow(kSteps[step]);
        // step cycles 0, 1, 2, 0 and so on, one step per kLoadingStepMs.
        step = (step + 1) % 3;
        display.tickInc(timing::kLoadingStepMs);
        display.timerHandler();
        platform.sleepMs(timing::kLoadingStepMs);
        platform.heartbeat();
        // Re-reads only what is still missing. The settings are reloaded too, because a mismatch
        // may come from settings changed since they were loaded. A failed reload keeps the values
        // in use.
        if (relays.pdu[0].phaseNum == 0) {
            reportRelaysParse(&relaysShm, &relays);
        }
        if (!reportsMatchSettings()) {
            reportInputsParse(&inputsShm, &inputsReport);
            reportExtdevParse(&extdevShm, &extdev);
            reloadKeeping(&inputs, inputsConfigLoad, PDU_INPUTS_CONFIG_PATH, settingsInputsLastChangeUpdate);
            reloadKeeping(&devices, devicesViewLoad, devicesViewPath(), devicesViewStampUpdate);
            reloadKeeping(&model, modelSettingsLoad, PDU_MODEL_PARAMS_PATH, settingsModelLastChangeUpdate);
        }
    }
    if (!platform.running()) {
        return;
    }
    display.clean();
    obj = PageObjects{};
    pageStateInit();
    updatePage();
    backlightSet(displaySettings.brightness);
    platform.heartbeat();
    // A zero refresh time makes the first pass refresh the reports at once.
    lastRefreshMs = 0;
}

void Displayd::reportsRefresh()
{
    // The relays copy also feeds the breaker alert, which every page must see.
    reportRelaysParse(&relaysShm, &relays);
    if (page.item == ITEM_DEVICES) {
        reportExtdevParse(&extdevShm, &extdev);
        reportInputsParse(&inputsShm, &inputsReport);
    }
}

void Displayd::settingsWatch(bool& reload)
{
    // A changed network rebuilds the page only when the Ethernet page is showing.
    if (checkNetworkSettingsChanged()) {
        reloadKeeping(&lan, lanConfigLoad, PDU_LAN_CONFIG_PATH);
        lanConfigResolveDhcpAddress(&lan);
        if (page.item == ITEM_ETHERNET) {
            reload = true;
            syslog(LOG_INFO, "Network Settings changed, reloading display...");
        }
    }
    // Input and device changes rebuild the page only when the menu or the devices page is showing.
    // Model changes always rebuild it.
    const bool listShown = page.kind == KIND_MENU || page.item == ITEM_DEVICES;
    if (checkInputsSettingsChanged()) {
        platform.sleepMs(timing::kSettleMs);
        reloadKeeping(&inputs, inputsConfigLoad, PDU_INPUTS_CONFIG_PATH);
        if (listShown) {
            reload = true;
            syslog(LOG_INFO, "Inputs Settings changed, reloading display...");
        }
    }
    if (devicesViewChanged()) {
        platform.sleepMs(timing::kSettleMs);
        reloadKeeping(&devices, devicesViewLoad, devicesViewPath());
        if (listShown) {
            reload = true;
            syslog(LOG_INFO, "Devices Settings changed, reloading display...");
        }
    }
    if (checkDisplaySettingsChanged() && displaySettingsReload()) {
        reload = true;
    }
    if (checkModelSettingsChanged()) {
        platform.sleepMs(timing::kSettleMs);
        reloadKeeping(&model, modelSettingsLoad, PDU_MODEL_PARAMS_PATH);
        reload = true;
        syslog(LOG_INFO, "Model Settings changed, reloading display...");
    }
}

bool Displayd::displaySettingsReload()
{
    const DisplaySettings previous = displaySettings;
    // Uses the plain file check, so here a missing file counts as a failure and the previous
    // settings stay in use.
    if (!pduFileLoaded(displayConfigLoad(&displaySettings))) {
        displaySettings = previous;
        syslog(LOG_ERR, "Display Settings changed, but reload failed");
        return false;
    }
    // Applies only what differs from the previous settings.
    displaySettingsApply(previous);
    syslog(LOG_INFO, "Display Settings changed, reloading display...");
    return true;
}

void Displayd::alertSnoozeStep()
{
    // snoozeMs is 0 when no snooze is running. It is reset while the alert shows and otherwise
    // grows by one pass each pass, so leaving the alert starts the count somewhere else.
    if (page.kind == KIND_ALERT) {
        page.snoozeMs = 0;
    } else if (page.snoozeMs != 0) {
        page.snoozeMs += timing::kPassMs;
    }
}

int Displayd::breakersTrippedCount()
{
    page.trippedCount = 0;
    for (int b = 0; b < kMaxAlertBanks; ++b) {
        // Banks at or past bankNum never count as tripped.
        page.tripped[b] = uint32_t(b) < page.bankNum && relays.pdu[0].banks[b].breakerState == BANK_BREAKER_TRIPPED;
        page.trippedCount = uint8_t(page.trippedCount + (page.tripped[b] ? 1 : 0));
    }
    return page.trippedCount;
}

void Displayd::breakerAlertCheck()
{
    // When breakers are tripped, an alert already showing is updated, an address edit or a save
    // confirmation is left to finish, and a running snooze shorter than kSnoozeMs holds the alert
    // back. Otherwise the alert replaces the page, and the backlight is restored from the
    // screensaver. With no tripped breaker, an alert page returns to the menu.
    if (breakersTrippedCount() != 0) {
        if (page.kind == KIND_ALERT) {
            page.update = true;
        } else if (page.kind == KIND_ADDRESS_EDIT || page.kind == KIND_SAVE_CONFIRM) {
            // The operator finishes the edit first.
        } else if (page.snoozeMs != 0 && page.snoozeMs < timing::kSnoozeMs) {
            // Snoozed.
        } else {
            if (page.kind == KIND_SCREENSAVER) {
                backlightSet(displaySettings.brightness);
            }
            page.kind = KIND_ALERT;
            page.redraw = true;
            page.update = true;
            page.snoozeMs = 0;
        }
    } else if (page.kind == KIND_ALERT) {
        backToMenu();
        page.snoozeMs = 0;
    }
}

bool Displayd::pass()
{
    display.tickInc(timing::kPassMs);
    display.timerHandler();
    keysPoll();
    const uint64_t now = platform.monotonicMs();
    // Reports are refreshed at most once per kRefreshMs, while keys and the display are served
    // every pass.
    if (now - lastRefreshMs >= timing::kRefreshMs) {
        reportsRefresh();
        lastRefreshMs = now;
    }
    alertSnoozeStep();
    breakerAlertCheck();
    bool reload = false;
    settingsWatch(reload);
    updatePage();
    platform.heartbeat();
    // Returns false when a settings change needs the display rebuilt.
    return !reload;
}

bool Displayd::disabledRound()
{
    display.clean();
    obj = PageObjects{};
    // Returns false once a display settings change has reloaded successfully. Otherwise it waits
    // kDisabledPollMs and returns true.
    const bool enabledAgain = checkDisplaySettingsChanged() && displaySettingsReload();
    platform.sleepMs(timing::kDisabledPollMs);
    return !enabledAgain;
}

}  // namespace displayd
