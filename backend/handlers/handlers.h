// Route handlers of webd and the request helpers they share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "utils/http.h"

struct DevicesSettings;

namespace handlers {

// Every framed handler takes (response, request, user name of the token).
using Handler = void (*)(web::Response&, const web::Request&, const std::string&);
// Routes outside the frame do their own session handling.
using OwnHandler = void (*)(web::Response&, const web::Request&);

// 405 with the request's method as the message.
void noSuchMethodHandler(web::Response& w, const web::Request& r, const std::string& user);
// 501 "Not implemented": the route's handler is not built yet.
void notImplemented(web::Response& w, const web::Request& r, const std::string& user);

// The one refusal of a right: 400 (403 where a route says so) "You don't
// have permissions for this action".
void refuse(web::Response& w, int status = 400);
// Asks for a right that depends on the request (a target user, an action
// chosen by a parameter); refuses and returns false when it is not held.
bool checkRight(web::Response& w, const std::string& user, uint32_t action, const char* target = nullptr);

// Request helpers.
std::string getClientIP(const web::Request& r);
std::string getDeviceIpString(const web::Request& r);
// "ru" when the first "locale" cookie is exactly "ru", else "eng".
std::string getLanguageFromRequest(const web::Request& r);
// The item "num" of the query names, counted from 1 up to count (its
// position in *index); 400 "num parameter is ommited", the number's error or
// "Bad num value" otherwise.
bool queryNumber(web::Response& w, const web::Request& r, int count, int* index);
// printf into a string, cut at 511 bytes (reply and log texts).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The "filename" of a log export's query; 417 "Empty file name for TFTP
// operation" without one.
bool logExportFileName(web::Response& w, const web::Request& r, std::string* name);
// The time the calling request can give a TFTP step it starts now (an
// archive made and sent, a transfer): what its limit leaves less the time to
// answer (the step's own error, not the limit's) and clean up.
int tftpWithinMs();
// The timeout of a TFTP transfer the calling request starts now: the above,
// the transfer's own at most.
int tftpTimeoutMs();
// Merges a log's archives (merge writes them into the file it is given) and
// puts the result on the TFTP server as name; the reply says it was exported
// in the request's language (exportedRu, exportedEng).
void mergedLogToTftp(web::Response& w, const web::Request& r, const std::string& name, int (*merge)(const char*),
                     const char* mergeFailed, const char* exportedRu, const char* exportedEng);

// Start page and static files (own route "/").
void handleIndex(web::Response& w, const web::Request& r);
// Small status routes.
void handleSwRevisionGet(web::Response& w, const web::Request& r, const std::string& user);
void handlePinfoGet(web::Response& w, const web::Request& r, const std::string& user);
void handleDfwuStateGet(web::Response& w, const web::Request& r, const std::string& user);
void handlePfwuStateGet(web::Response& w, const web::Request& r, const std::string& user);

// Sign-in, token and logout (own routes with their own watchdogs).
void handleSignin(web::Response& w, const web::Request& r);
void handleAuth(web::Response& w, const web::Request& r);
void handleLogout(web::Response& w, const web::Request& r);
// A client address's record of recent failed sign-ins (0: none, negative:
// a sign-in from it succeeded lately), for the servers' connection tables.
double SigninStanding(const std::string& address);

// Monitoring page and guard state (also pushed by the dashboard channel).
// Each false with the error text.
bool formMonJson(const std::string& language, std::string* text, std::string* error);
bool formGuardJson(std::string* text, std::string* error);
void handleMonGet(web::Response& w, const web::Request& r, const std::string& user);
void handleGuardGet(web::Response& w, const web::Request& r, const std::string& user);
// "%dD %dH %dM" of an uptime; the guard page's time (RFC 1123 with a
// numeric offset) of a moment shifted by the configured offset.
std::string uptimeText(long seconds);
std::string guardTimeText(long long now, int offsetHours);

// Dashboard channel "/ws-mon", and a broadcast of one message to every open one.
void wsEndpointDashboard(web::Response& w, const web::Request& r, const std::string& user);
void wsEndpointDevices(web::Response& w, const web::Request& r, const std::string& user);
void SendToAllMonitors(const std::string& message);

// Outlets, cascaded units, outlet settings and LED levels.
void handleLoadsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleLoadsRebootGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAddCpduGet(web::Response& w, const web::Request& r, const std::string& user);
void handleResetCpduGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSockConfGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSockConfPost(web::Response& w, const web::Request& r, const std::string& user);
void handlePhcConfGet(web::Response& w, const web::Request& r, const std::string& user);
void handlePhcConfPost(web::Response& w, const web::Request& r, const std::string& user);

// Settings pages of the web service and the protocols.
void handleHttpHttpsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleHttpHttpsPost(web::Response& w, const web::Request& r, const std::string& user);
void handleRadiusGet(web::Response& w, const web::Request& r, const std::string& user);
void handleRadiusPost(web::Response& w, const web::Request& r, const std::string& user);
void handleSntpGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSntpPost(web::Response& w, const web::Request& r, const std::string& user);
void handleSyslogGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSyslogPost(web::Response& w, const web::Request& r, const std::string& user);
void handleTelnetGet(web::Response& w, const web::Request& r, const std::string& user);
void handleTelnetPost(web::Response& w, const web::Request& r, const std::string& user);
void handleTftpGet(web::Response& w, const web::Request& r, const std::string& user);
void handleTftpPost(web::Response& w, const web::Request& r, const std::string& user);
void handleWatchdogGet(web::Response& w, const web::Request& r, const std::string& user);
void handleWatchdogPost(web::Response& w, const web::Request& r, const std::string& user);
void handleSnmpGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSnmpPost(web::Response& w, const web::Request& r, const std::string& user);
void handleSerialGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSerialPost(web::Response& w, const web::Request& r, const std::string& user);
void handleModbusGet(web::Response& w, const web::Request& r, const std::string& user);
void handleModbusPost(web::Response& w, const web::Request& r, const std::string& user);
void handleSmtpGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSmtpPost(web::Response& w, const web::Request& r, const std::string& user);

// The dashboard's sensor selection.
void handleAddSensorsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAddSensorsPost(web::Response& w, const web::Request& r, const std::string& user);
void handleRemoveSensorPost(web::Response& w, const web::Request& r, const std::string& user);

// External devices: the list, the second-factor inputs, the settings cache
// (the monitor pages' only reader: a copy, or an all-zero record and the
// error text).
void handleDevicesGet(web::Response& w, const web::Request& r, const std::string& user);
void handleDevicesPost(web::Response& w, const web::Request& r, const std::string& user);
void handleDeviceConfGet(web::Response& w, const web::Request& r, const std::string& user);
void handleDeviceConfPost(web::Response& w, const web::Request& r, const std::string& user);
void handleDeviceConfValuesGet(web::Response& w, const web::Request& r, const std::string& user);
void handleDevicesFor2FAGet(web::Response& w, const web::Request& r, const std::string& user);
void handleDoorhubMonGet(web::Response& w, const web::Request& r, const std::string& user);
void handleVarlockMonGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAtsChangePrior(web::Response& w, const web::Request& r, const std::string& user);
void handleInternalAtsConfigGet(web::Response& w, const web::Request& r, const std::string& user);
void handleInternalAtsConfigPost(web::Response& w, const web::Request& r, const std::string& user);
void handleVarfloodTurnSoundOff(web::Response& w, const web::Request& r, const std::string& user);
void handleOwSearchGet(web::Response& w, const web::Request& r, const std::string& user);
void handleExpanderFactoryReset(web::Response& w, const web::Request& r, const std::string& user);
void handleDoorhubVarlockSearchPost(web::Response& w, const web::Request& r, const std::string& user);
void handleRfidCardsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleRfidCardAddGet(web::Response& w, const web::Request& r, const std::string& user);
void handleRfidCardAddPost(web::Response& w, const web::Request& r, const std::string& user);
void handleRfidCardRemoveGet(web::Response& w, const web::Request& r, const std::string& user);
void handleRfidCardRemoveAllGet(web::Response& w, const web::Request& r, const std::string& user);
void handleRfidOpendGet(web::Response& w, const web::Request& r, const std::string& user);
std::string getDevicesConfigCopy(DevicesSettings* out);
std::string serialPortDisplayName(const std::string& typeName, int n);

// USB cameras: settings, RTSP addresses, snapshots and the live stream.
struct CameraItem {
    int64_t portIdx = 0, resolution = 0, fps = 0, brightness = 0;
    bool rtspEnabled = false;
};
// The settings write's body decoded; false when it is not a list of items
// with only their five keys, each in its type's range.
bool DecodeCameraItems(const std::string& body, std::vector<CameraItem>* items);
void handleCameraConfigGet(web::Response& w, const web::Request& r, const std::string& user);
void handleCameraConfigPost(web::Response& w, const web::Request& r, const std::string& user);
void handleCameraRtspUrlGet(web::Response& w, const web::Request& r, const std::string& user);
void handleCameraSnapshotDownloadGet(web::Response& w, const web::Request& r, const std::string& user);
void handleCameraSnapshotTftpPost(web::Response& w, const web::Request& r, const std::string& user);
void handleCameraSnapshotStoragePost(web::Response& w, const web::Request& r, const std::string& user);
void handleCameraStreamGet(web::Response& w, const web::Request& r, const std::string& user);

// User scripts: the list, uploads, texts, settings and the scripts log.
void handleScriptsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptEnablePost(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptDisablePost(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptDeletePost(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptLoadPost(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptTftpLoadPost(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptReadGet(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptSavePost(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptSettingsPost(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptsLogGet(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptsArchivedLogGet(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptsLogExportTftpGet(web::Response& w, const web::Request& r, const std::string& user);
void handleScriptsLogClearPost(web::Response& w, const web::Request& r, const std::string& user);

// Guard settings, arming and the alarm.
void handleInputsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleInputsPost(web::Response& w, const web::Request& r, const std::string& user);
void handleInputConfGet(web::Response& w, const web::Request& r, const std::string& user);
void handleInputConfPost(web::Response& w, const web::Request& r, const std::string& user);
void handleHmiFormGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAlarmGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAlarmPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAlarmStateGet(web::Response& w, const web::Request& r, const std::string& user);
void handleResetalarmGet(web::Response& w, const web::Request& r, const std::string& user);

// The system page: information, identity, clock, event log, reboot.
void handleInfoGet(web::Response& w, const web::Request& r, const std::string& user);
void handleInfoPost(web::Response& w, const web::Request& r, const std::string& user);
void handlePduInfoGet(web::Response& w, const web::Request& r, const std::string& user);
void handleTimeGet(web::Response& w, const web::Request& r, const std::string& user);
void handleTimePost(web::Response& w, const web::Request& r, const std::string& user);
void handlePduTimeGet(web::Response& w, const web::Request& r, const std::string& user);
void handleLogsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleGetlogGet(web::Response& w, const web::Request& r, const std::string& user);
void handleLogExportTftpGet(web::Response& w, const web::Request& r, const std::string& user);
void handleRebootGet(web::Response& w, const web::Request& r, const std::string& user);

// Web users and passwords.
void handleUsersGet(web::Response& w, const web::Request& r, const std::string& user);
void handleUserConfigGet(web::Response& w, const web::Request& r, const std::string& user);
void handleUserConfigPost(web::Response& w, const web::Request& r, const std::string& user);
void handleUserAddPost(web::Response& w, const web::Request& r, const std::string& user);
void handleUserEnablePost(web::Response& w, const web::Request& r, const std::string& user);
void handleUserDisablePost(web::Response& w, const web::Request& r, const std::string& user);
void handleUserDeletePost(web::Response& w, const web::Request& r, const std::string& user);
void handleUserChangePassPost(web::Response& w, const web::Request& r, const std::string& user);
void handlePasswordsPost(web::Response& w, const web::Request& r, const std::string& user);

// Network settings and their confirmation.
void handleLanGet(web::Response& w, const web::Request& r, const std::string& user);
void handleLanPost(web::Response& w, const web::Request& r, const std::string& user);
void handleConfirmChangesGet(web::Response& w, const web::Request& r, const std::string& user);

// Metering numbers, phase circuits, limits, HTS-1 sensors.
void handlePowerMonitoringGet(web::Response& w, const web::Request& r, const std::string& user);
void handlePhcGet(web::Response& w, const web::Request& r, const std::string& user);
void handlePhcPost(web::Response& w, const web::Request& r, const std::string& user);
void handleLimitsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleHts1MonGet(web::Response& w, const web::Request& r, const std::string& user);

// Firmware updates, their progress channel "/ws" and its cancel routes.
void handleFwUpdate(web::Response& w, const web::Request& r, const std::string& user);
void handleCpduUpdate(web::Response& w, const web::Request& r, const std::string& user);
void handleExternalDeviceUpdate(web::Response& w, const web::Request& r, const std::string& user);
void handleTftpFwUpdate(web::Response& w, const web::Request& r, const std::string& user);
void handleCpduTftpUpdate(web::Response& w, const web::Request& r, const std::string& user);
void handleExternalDeviceTftpUpdate(web::Response& w, const web::Request& r, const std::string& user);
void handleGotofwupdateGet(web::Response& w, const web::Request& r, const std::string& user);
void wsEndpointFwupdate(web::Response& w, const web::Request& r, const std::string& user);
void handleCancelFwupdateGet(web::Response& w, const web::Request& r, const std::string& user);
void handleCancelPfwuGet(web::Response& w, const web::Request& r, const std::string& user);

// Settings archives, custom settings, reset to defaults and profiles.
void handleConfigExportPost(web::Response& w, const web::Request& r, const std::string& user);
void handleConfigExportTftpPost(web::Response& w, const web::Request& r, const std::string& user);
void handleConfigImportPost(web::Response& w, const web::Request& r, const std::string& user);
void handleConfigImportTftpPost(web::Response& w, const web::Request& r, const std::string& user);
void handleConfigResetPost(web::Response& w, const web::Request& r, const std::string& user);
void handleExportGet(web::Response& w, const web::Request& r, const std::string& user);
void handleImportPost(web::Response& w, const web::Request& r, const std::string& user);
void handleTftpExportGet(web::Response& w, const web::Request& r, const std::string& user);
void handleTftpImportGet(web::Response& w, const web::Request& r, const std::string& user);
void handleCustomConfigImportPost(web::Response& w, const web::Request& r, const std::string& user);
void handleCustomConfigTftpImportGet(web::Response& w, const web::Request& r, const std::string& user);
void handleResetSettingsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSettingsProfilesGet(web::Response& w, const web::Request& r, const std::string& user);
void handleSettingsProfilesPost(web::Response& w, const web::Request& r, const std::string& user);

// TLS material of the web servers.
void handleCertImportPost(web::Response& w, const web::Request& r, const std::string& user);
void handleCACertImportPost(web::Response& w, const web::Request& r, const std::string& user);
void handleCAExportGet(web::Response& w, const web::Request& r, const std::string& user);

// Access control: settings, devices, log, archive, door monitor.
void handleAcsConfigGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsConfigPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDoorsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsAddDoorPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDeleteDoorPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDoorConfigGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDoorConfigPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsReaderDevicesGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsLockDevicesGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDoorsensDevicesGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsButtonDevicesGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDoorGroupsGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsAddDoorGroupPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDeleteDoorGroupPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDoorGroupConfigGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDoorGroupConfigPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsZonesGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsAddZonePost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDeleteZonePost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsZoneConfigGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsZoneConfigPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDoorsInZonesGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsUsersGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsAddUserPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDeleteUserPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsUserConfigGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsUserConfigPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsLogGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsArchivedLogGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsLogExportTftpGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsLogClearPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsExportGet(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsImportPost(web::Response& w, const web::Request& r, const std::string& user);
void handleAcsDoorMonGet(web::Response& w, const web::Request& r, const std::string& user);

}  // namespace handlers
