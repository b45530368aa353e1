// TFTP client settings and transfers (pdu/tftp.h).

#include "pdu/tftp.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "pdu/files.h"
#include "pdu/process.h"
#include "pdu/util.h"

namespace {

constexpr uint16_t kDefaultTftpPort = 69;

int parseTftp(const cJSON* root, TftpConfig* out)
{
    const cJSON* server = cJSON_GetObjectItemCaseSensitive(root, "server");
    const cJSON* port = cJSON_GetObjectItemCaseSensitive(root, "port");
    if (!cJSON_IsObject(root) || !cJSON_IsString(server) || !cJSON_IsNumber(port) || port->valuedouble < 1 ||
        port->valuedouble > 65535) {
        return PDU_FILE_BAD_CONTENT;
    }
    *out = TftpConfig{};
    pduCopyField(out->server, server->valuestring);
    out->port = static_cast<uint16_t>(port->valueint);
    return PDU_FILE_OK;
}

bool remoteNameIsPlain(const char* name)
{
    if (!name || !*name || std::strstr(name, "..")) {
        return false;
    }
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        if (*p < 0x20 || *p == 0x7f || *p == '/' || *p == '\\') {
            return false;
        }
    }
    return true;
}

// localPath "-" with outFd: the client's standard output (the file) goes to outFd.
int transfer(const char* direction, const char* localPath, const char* remoteName, const TftpConfig* config,
             int outFd = -1)
{
    if (!localPath || !config || !remoteNameIsPlain(remoteName) || !config->server[0] || config->server[0] == '-') {
        return -1;
    }
    char server[sizeof config->server];
    pduCopyField(server, config->server);
    char port[8];
    std::snprintf(port, sizeof port, "%u", config->port ? config->port : kDefaultTftpPort);
    const char* const argv[] = {PDU_TFTP_PROGRAM, direction, "-l", localPath, "-r", remoteName, server, port, nullptr};
    const int rc = outFd >= 0 ? pduProgramRunToFd(argv, outFd) : pduProgramRun(argv, true);
    if (rc != 0) {
        syslog(LOG_ERR, "TFTP %s of %s with %s:%s failed (%d)", direction[1] == 'g' ? "download" : "upload",
               remoteName, server, port, rc);
        return -1;
    }
    return 0;
}

}  // namespace

void tftpConfigDefaultsGet(TftpConfig* config)
{
    if (config) {
        *config = TftpConfig{};
        config->port = kDefaultTftpPort;
    }
}

int tftpConfigLoad(TftpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_TFTP_SETTINGS_PATH);
    TftpConfig parsed;
    if (rc == PDU_FILE_OK) {
        rc = session.root ? parseTftp(session.root, &parsed) : PDU_FILE_BAD_CONTENT;
    }
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        syslog(LOG_ERR, "Can't load TFTP settings (%d), using defaults", rc);
        tftpConfigDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    return PDU_FILE_OK;
}

int tftpConfigSave(const TftpConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    char server[sizeof config->server];
    pduCopyField(server, config->server);
    cJSON_AddStringToObject(root, "server", server);
    cJSON_AddNumberToObject(root, "port", config->port);
    pdu_make_parents(PDU_TFTP_SETTINGS_PATH);
    const int rc = jsonWriteFile(PDU_TFTP_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void tftpConfigLog(const TftpConfig* config)
{
    if (config) {
        syslog(LOG_INFO, "TFTP settings: server %.64s, port %u", config->server, config->port);
    }
}

int tftpPutFile(const char* localPath, const char* remoteName, const TftpConfig* config)
{
    return transfer("-p", localPath, remoteName, config);
}

int tftpGetFile(const char* localPath, const char* remoteName, const TftpConfig* config)
{
    return transfer("-g", localPath, remoteName, config);
}

int tftpGetToFd(int fd, const char* remoteName, const TftpConfig* config)
{
    if (fd < 0) {
        return -1;
    }
    return transfer("-g", "-", remoteName, config, fd);
}

PDU_DEFINE_SETTINGS_STAMP(checkTftpSettingsChanged, settingsTftpLastChangeUpdate, PDU_TFTP_SETTINGS_PATH)
