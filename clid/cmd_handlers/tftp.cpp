// tftp: the TFTP server of transfers, software update and the settings
// archive through it.

#include <syslog.h>

#include <cstring>
#include <string>

#include "cmd_handlers.h"
#include "pdu/archive.h"
#include "pdu/files.h"
#include "pdu/log.h"
#include "pdu/process.h"
#include "pdu/reboot.h"
#include "pdu/rights.h"
#include "pdu/tftp.h"
#include "pdu/util.h"

namespace {

// Every group but the network and the users.
constexpr SettingsSelection kTftpArchiveSelection{1, 1, 1, 0, 1, 1, 1, 0};

int softwareUpdate(const TftpConfig& config)
{
    char file[128] = {};
    if (!argNext(file, 127)[0] || std::strlen(file) > 50) {
        return CMD_ARG_MISSING;
    }
    if (!fileNameIsSafe(file)) {
        return CMD_BAD_VALUE;
    }
    char server[sizeof config.server];
    pduCopyField(server, config.server);
    const std::string endpoint = std::string(server) + ":" + std::to_string(config.port);
    const char* const argv[] = {"/usr/bin/swupdate-client", "-t", endpoint.c_str(), file, nullptr};
    if (pduProgramRun(argv) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    userRebootRequest();
    pduEventLog(LOG_INFO, "User \"%s\" updated the software with %s", shellUser(), file);
    return CMD_OK;
}

int archive(bool exporting)
{
    char file[128] = {};
    if (!argNext(file, 127)[0] || std::strlen(file) > 50) {
        return CMD_ARG_MISSING;
    }
    if (!fileNameIsSafe(file)) {
        return CMD_BAD_VALUE;
    }
    if ((exporting ? settingsExportToTftp(kTftpArchiveSelection, file)
                   : settingsImportFromTftp(kTftpArchiveSelection, file)) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    if (exporting) {
        pduEventLog(LOG_INFO, "User \"%s\" exported settings to TFTP server", shellUser());
    } else {
        pduEventLog(LOG_INFO, "User \"%s\" imported settings from TFTP server", shellUser());
    }
    return CMD_OK;
}

}  // namespace

int tftpCommand(char** out)
{
    shellIdsAlign();
    TftpConfig config{};
    const int loaded = tftpConfigLoad(&config);
    const bool usable = loaded == 0 || !pdu_file_exist(PDU_TFTP_SETTINGS_PATH);
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        char server[sizeof config.server];
        pduCopyField(server, config.server);
        *out = outputText("Server: %s\nPort:   %d\n", server, config.port);
        return *out ? CMD_OK : CMD_INTERNAL_ERROR;
    }
    struct Form {
        const char* word;
        uint32_t right;
    } const forms[] = {{"server", USER_ACTION_TFTP},       {"port", USER_ACTION_TFTP},
                       {"swupdate", USER_ACTION_FW_UPDATE}, {"btupdate", USER_ACTION_FW_UPDATE},
                       {"certload", USER_ACTION_WEB_SERVER}, {"CAcertload", USER_ACTION_WEB_SERVER},
                       {"confimp", USER_ACTION_SETTINGS},   {"confexp", USER_ACTION_SETTINGS}};
    const Form* form = nullptr;
    for (const Form& f : forms) {
        if (std::strcmp(word, f.word) == 0) {
            form = &f;
        }
    }
    if (!form) {
        return CMD_UNKNOWN_ARG;
    }
    if (!userAllowed(form->right)) {
        return CMD_NO_PERMISSION;
    }
    if (std::strcmp(word, "swupdate") == 0) {
        return softwareUpdate(config);
    }
    if (std::strcmp(word, "confimp") == 0 || std::strcmp(word, "confexp") == 0) {
        return archive(word[4] == 'e');
    }
    if (std::strcmp(word, "server") != 0 && std::strcmp(word, "port") != 0) {
        // Boot-loader updates and certificates come with their own areas.
        return CMD_NOT_SUPPORTED;
    }
    TftpConfig changed = config;
    char value[128] = {};
    if (word[0] == 's') {
        if (!argNext(value, 127)[0] || std::strlen(value) > 64 || !hostOrAddressValid(value)) {
            return CMD_BAD_VALUE;
        }
        std::memset(changed.server, 0, sizeof changed.server);
        pduCopyField(changed.server, value);
    } else {
        long port = 0;
        if (!parseNumberDec(argNext(value, 127), 1, 65535, &port)) {
            return CMD_BAD_VALUE;
        }
        changed.port = static_cast<uint16_t>(port);
    }
    if (std::strcmp(changed.server, config.server) == 0 && changed.port == config.port) {
        return CMD_OK;
    }
    if (!usable || tftpConfigSave(&changed) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed TFTP settings", shellUser());
    tftpConfigLog(&changed);
    return CMD_OK;
}
