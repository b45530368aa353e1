// Time-server settings and the time client (pdu/ntp.h).

#include "pdu/ntp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdu/files.h"
#include "pdu/lan.h"
#include "pdu/process.h"
#include "pdu/util.h"

namespace {

// Sends SIGTERM to the pid in the pid file that startClient writes. Values of 1 or less are
// skipped, since kill() with 0 or a negative pid signals a whole process group or every process.
// With no readable pid file nothing happens; otherwise the file is removed even when no signal was
// sent.
void stopClient()
{
    char text[32] = {};
    if (pdu_file_read(PDU_NTP_PID_PATH, text, sizeof text - 1) <= 0) {
        return;
    }
    const long pid = std::strtol(text, nullptr, 10);
    if (pid > 1) {
        kill(static_cast<pid_t>(pid), SIGTERM);
    }
    unlink(PDU_NTP_PID_PATH);
}

// The client in the background, in a session of its own; its pid goes to
// the pid file.
int startClient(const char* server)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    // Flushes stdio so buffered output is not written a second time by the forked children.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(ready[0]);
        close(ready[1]);
        return -1;
    }
    // The child starts a new session and forks again, sends the grandchild's pid (or -1 when that
    // fork fails) through the pipe and exits, so the client does not stay a child of this process.
    if (child == 0) {
        setsid();
        const pid_t daemon = fork();
        if (daemon != 0) {
            const int ok = daemon > 0 ? 1 : 0;
            if (write(ready[1], &daemon, sizeof daemon) != sizeof daemon) {
                _exit(1);
            }
            _exit(ok ? 0 : 1);
        }
        const char* const argv[] = {PDU_NTP_PROGRAM, "-n", "-p", server, nullptr};
        pduProgramRun(argv, true);
        _exit(0);
    }
    // Closing the write end lets read() see end-of-file if the child dies before writing. The
    // child is reaped at once, and only a positive pid is recorded.
    close(ready[1]);
    pid_t daemon = -1;
    const bool got = read(ready[0], &daemon, sizeof daemon) == sizeof daemon && daemon > 0;
    close(ready[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!got) {
        return -1;
    }
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(daemon));
    pdu_make_parents(PDU_NTP_PID_PATH);
    pduFileReplaceLocked(PDU_NTP_PID_PATH, text, static_cast<size_t>(n), false);
    return 0;
}

}  // namespace

void ntpConfigDefaultsGet(NtpConfig* config)
{
    if (config) {
        *config = NtpConfig{};
    }
}

// Resets to defaults first, so a rejected root leaves config at defaults; a missing or non-boolean
// "enable" reads as false.
int ntpConfigParse_new(const cJSON* root, NtpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    ntpConfigDefaultsGet(config);
    const cJSON* address = cJSON_GetObjectItemCaseSensitive(root, "address");
    if (!cJSON_IsObject(root) || !cJSON_IsString(address)) {
        return PDU_FILE_BAD_CONTENT;
    }
    pduCopyField(config->address, address->valuestring);
    config->enable = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "enable"));
    return 0;
}

int ntpConfigParse_old(const cJSON* root, NtpConfigOld* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    *config = NtpConfigOld{};
    const cJSON* zone = cJSON_GetObjectItemCaseSensitive(root, "timezone");
    const cJSON* server = cJSON_GetObjectItemCaseSensitive(root, "sntp_ip");
    // The timezone must satisfy -128 <= tz < 128 so the cast to int8_t is defined; NaN fails the
    // test and fractions truncate toward zero (5.5 gives 5). The server text is cut to 50
    // characters, then to the field size.
    if (!cJSON_IsObject(root) || !cJSON_IsString(server) || !cJSON_IsNumber(zone) ||
        !(zone->valuedouble >= -128.0 && zone->valuedouble < 128.0)) {
        return PDU_FILE_BAD_CONTENT;
    }
    config->timezone = static_cast<int8_t>(zone->valuedouble);
    std::snprintf(config->sntp_ip, sizeof config->sntp_ip, "%.50s", server->valuestring);
    config->sntp_enable = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(root, "sntp_enable"));
    return 0;
}

namespace {

// Both formats read the same file. An open failure is returned as it is, without parsing, and
// config keeps the value-initialised record.
template <typename Record>
int loadWith(int (*parse)(const cJSON*, Record*), Record* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    *config = Record{};
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_NTP_SETTINGS_PATH);
    if (rc != 0) {
        return rc;
    }
    rc = parse(session.root, config);
    jsonReadSessionClose(&session);
    return rc;
}

// Takes ownership of root and deletes it; a null root reports PDU_FILE_NO_MEMORY, which the save
// functions rely on after a failed add.
int writeRoot(cJSON* root)
{
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    pdu_make_parents(PDU_NTP_SETTINGS_PATH);
    const int rc = jsonWriteFile(PDU_NTP_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

}  // namespace

int ntpConfigLoad_new(NtpConfig* config) { return loadWith(ntpConfigParse_new, config); }

int ntpConfigLoad_old(NtpConfigOld* config) { return loadWith(ntpConfigParse_old, config); }

int ntpConfigSave_new(const NtpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    char address[sizeof config->address];
    pduCopyField(address, config->address);
    cJSON* root = cJSON_CreateObject();
    if (root &&
        (!cJSON_AddStringToObject(root, "address", address) ||
         !cJSON_AddBoolToObject(root, "enable", config->enable))) {
        cJSON_Delete(root);
        root = nullptr;
    }
    return writeRoot(root);
}

int ntpConfigSave_old(const NtpConfigOld* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    char server[sizeof config->sntp_ip];
    pduCopyField(server, config->sntp_ip);
    cJSON* root = cJSON_CreateObject();
    if (root &&
        (!cJSON_AddNumberToObject(root, "timezone", config->timezone) ||
         !cJSON_AddStringToObject(root, "sntp_ip", server) ||
         !cJSON_AddBoolToObject(root, "sntp_enable", config->sntp_enable))) {
        cJSON_Delete(root);
        root = nullptr;
    }
    return writeRoot(root);
}

// On any failure config is reset to defaults and the code is still returned; PDU_FILE_DEFAULTS
// alone is not logged.
int ntpConfigLoad(NtpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    const int rc = ntpConfigLoad_new(config);
    if (rc != 0) {
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't read %s, the time server is off", PDU_NTP_SETTINGS_PATH);
        ntpConfigDefaultsGet(config);
    }
    return rc;
}

int ntpConfigSave(const NtpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    char address[sizeof config->address];
    pduCopyField(address, config->address);
    // An empty address is saved without a host check.
    if (address[0] && !networkHostVerify(address)) {
        return PDU_FILE_BAD_ARGUMENT;
    }
    return ntpConfigSave_new(config);
}

void ntpConfigLog(const NtpConfig* config)
{
    if (config) {
        syslog(LOG_INFO, "NTP settings: %s, server \"%.64s\"", config->enable ? "on" : "off", config->address);
    }
}

int ntpConfigApply(const NtpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    char server[sizeof config->address];
    pduCopyField(server, config->address);
    // The address is checked before the running client is stopped, so a bad address leaves the
    // current client running.
    if (config->enable && !networkHostVerify(server)) {
        return PDU_FILE_BAD_ARGUMENT;
    }
    stopClient();
    if (!config->enable) {
        return 0;
    }
    // A one-shot query (-q) with a deadline sets the clock first, and the background client starts
    // only when it succeeds; rc -2 is logged as no answer in time.
    const char* const once[] = {PDU_NTP_PROGRAM, "-n", "-q", "-p", server, nullptr};
    const int rc = pduProgramRunTimed(once, kNtpApplyDeadlineMs);
    if (rc != 0) {
        syslog(LOG_ERR, "Unable to set the time from %s%s", server, rc == -2 ? ": no answer in time" : "");
        return -1;
    }
    if (startClient(server) != 0) {
        syslog(LOG_ERR, "Unable to start the time client");
        return -1;
    }
    return 0;
}

int ntpConfigApplyFromFile()
{
    NtpConfig config;
    const int rc = ntpConfigLoad(&config);
    // Applies only when pduFileLoaded accepts the load code; otherwise that code is returned.
    return pduFileLoaded(rc) ? ntpConfigApply(&config) : rc;
}

PDU_DEFINE_SETTINGS_STAMP(checkNtpSettingsChanged, settingsNtpLastChangeUpdate, PDU_NTP_SETTINGS_PATH)
