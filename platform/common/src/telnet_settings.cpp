// Telnet server settings (pdu/telnet.h).

#include "pdu/telnet.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "pdu/files.h"
#include "pdu/process.h"

namespace {

constexpr uint16_t kDefaultTelnetPort = 23;

std::string scriptOf(const char* name) { return std::string(PDU_INIT_SCRIPTS_DIR) + "/" + name; }

}  // namespace

// Defaults are Telnet off, the zero-initialised middle member and port 23; a null pointer is
// ignored.
void telnetConfigDefaultsGet(TelnetConfig* config)
{
    if (config) {
        *config = TelnetConfig{false, 0, kDefaultTelnetPort};
    }
}

int telnetConfigLoad(TelnetConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    JsonReadSession session;
    // The session is closed further down on every path, including when opening failed, so the
    // close must not be moved inside the success branch.
    int rc = jsonSettingsReadOpen(&session, PDU_TELNET_SETTINGS_PATH);
    TelnetConfig parsed{};
    if (rc == PDU_FILE_OK) {
        const cJSON* enable = cJSON_GetObjectItemCaseSensitive(session.root, "enable");
        const cJSON* port = cJSON_GetObjectItemCaseSensitive(session.root, "port");
        // Both members are required, and the port must lie in 1..65535, so one bad or missing
        // member rejects the whole file rather than keeping half of it.
        if (!cJSON_IsBool(enable) || !cJSON_IsNumber(port) || port->valuedouble < 1 || port->valuedouble > 65535) {
            rc = PDU_FILE_BAD_CONTENT;
        } else {
            parsed.enable = cJSON_IsTrue(enable);
            parsed.port = static_cast<uint16_t>(port->valueint);
        }
    }
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        // PDU_FILE_DEFAULTS is passed back quietly. Any other failure is logged, and the caller
        // still gets the defaults in *config together with the error code.
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load telnet settings (%d), using defaults", rc);
        telnetConfigDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    return PDU_FILE_OK;
}

int telnetConfigSave(const TelnetConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    cJSON_AddBoolToObject(root, "enable", config->enable);
    cJSON_AddNumberToObject(root, "port", config->port);
    // Parent folders are made first so the write also works the first time, before the settings
    // folder exists.
    pdu_make_parents(PDU_TELNET_SETTINGS_PATH);
    const int rc = jsonWriteFile(PDU_TELNET_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void telnetConfigLog(const TelnetConfig* config)
{
    if (config) {
        syslog(LOG_INFO, "Telnet settings: %s, port %u", config->enable ? "on" : "off", config->port);
    }
}

int telnetConfigApply()
{
    const std::string script = scriptOf("S52telnet");
    const char* const argv[] = {script.c_str(), "restart", nullptr};
    // Only success or failure comes back: every nonzero result of the restart script becomes -1.
    return pduProgramRun(argv, true) == 0 ? 0 : -1;
}

int pduRestartDaemonAsync(const char* name)
{
    // A name with '/' is refused so the script can only come from the init scripts folder, never
    // "../x" or an absolute path.
    if (!name || !*name || std::strchr(name, '/')) {
        return -1;
    }
    const std::string script = scriptOf(name);
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        // A grandchild of its own session: it outlives the caller and
        // leaves no zombie behind.
        setsid();
        if (fork() != 0) {
            _exit(0);
        }
        const char* const argv[] = {script.c_str(), "restart", nullptr};
        pduProgramRun(argv, true);
        _exit(0);
    }
    int status = 0;
    // The child exits right after its fork, so this wait returns almost at once and reaps it. The
    // grandchild running the script is not waited for, and 0 means only that it was started.
    waitpid(child, &status, 0);
    return 0;
}

PDU_DEFINE_SETTINGS_STAMP(checkTelnetSettingsChanged, settingsTelnetLastChangeUpdate, PDU_TELNET_SETTINGS_PATH)
