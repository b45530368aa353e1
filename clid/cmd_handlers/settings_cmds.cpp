// http, https, mTLS, info and display: small settings records edited whole.
//
// A record that exists but cannot be read is never written back: a change
// then gives "Command processing error" and the file stays as it is. A
// missing file stands for the defaults, which a change may then store.

#include <syslog.h>

#include <cstdio>
#include <cstring>

#include "board.h"

#include "cmd_handlers.h"
#include "pdu/display.h"
#include "pdu/files.h"
#include "pdu/identity.h"
#include "pdu/info.h"
#include "pdu/labels.h"
#include "pdu/log.h"
#include "pdu/rights.h"
#include "pdu/util.h"
#include "pdu/websettings.h"

namespace {

// Which enable flag of the shared HTTP/HTTPS record a command edits; the logout timeout is one
// field common to all three commands.
enum HttpKind { kHttp = 0, kHttps = 1, kMtls = 2 };

int httpSettingsCommandRun(char** out, int kind)
{
    // A kind outside the enum is refused before the lock is taken.
    if (kind < kHttp || kind > kMtls) {
        return CMD_INTERNAL_ERROR;
    }
    // The change lock from the load to the save: the web, SNMP and other
    // consoles change the same file.
    SettingsChangeLock lock(PDU_HTTP_HTTPS_SETTINGS_PATH);
    if (!lock.held()) {
        return CMD_PROCESSING_ERROR;
    }
    HttpHttpsConfig config{};
    const bool usable = pduFileLoaded(httpHttpsConfigLoad(&config));
    // An unreadable record is only logged here: reads still answer, and any change is refused at
    // the usable check further down.
    if (!usable) {
        syslog(LOG_ERR, "Can't load http/https config, using default");
    }
    // flag points at the field the kind selects, for example httpsCommand passes 1 and gets
    // https_enable; both the plain read and on/off go through it.
    bool* flag = kind == kHttp ? &config.http_enable : kind == kHttps ? &config.https_enable : &config.mTLS_enable;
    bool changed = false;
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        *out = strdup(*flag ? "Enable: on\n" : "Enable: off\n");
        return CMD_OK;
    }
    if (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0) {
        if (!userAllowed(USER_ACTION_WEB_SERVER)) {
            return CMD_NO_PERMISSION;
        }
        const bool on = std::strcmp(word, "on") == 0;
        // Setting the state the flag already has counts as no change: OK is returned with no save
        // and no event-log entry.
        changed = *flag != on;
        *flag = on;
    } else if (std::strcmp(word, "timeout") == 0) {
        char value[128] = {};
        argNext(value, 127);
        if (!value[0]) {
            *out = outputText("%d\n", config.logout_timeout_min);
            return CMD_OK;
        }
        long minutes = 0;
        // Minutes 0..65535 are accepted, the full range of the uint16_t field, so the cast keeps
        // the value.
        if (!parseNumberDec(value, 0, 65535, &minutes)) {
            return CMD_BAD_VALUE;
        }
        changed = config.logout_timeout_min != minutes;
        config.logout_timeout_min = static_cast<uint16_t>(minutes);
    } else {
        return CMD_UNKNOWN_ARG;
    }
    // The no-change return comes before the usable check, so repeating the current value succeeds
    // even when the file could not be read.
    if (!changed) {
        return CMD_OK;
    }
    if (!usable) {
        return CMD_PROCESSING_ERROR;
    }
    shellIdsAlign();
    if (httpHttpsConfigSave(&config) != 0) {
        syslog(LOG_ERR, "Can't save http/https config");
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed HTTP settings", shellUser());
    httpHttpsConfigLog(&config);
    return CMD_OK;
}

}  // namespace

// The three commands share one handler and differ only in the kind that picks their enable flag.
int httpCommand(char** out) { return httpSettingsCommandRun(out, kHttp); }

int httpsCommand(char** out) { return httpSettingsCommandRun(out, kHttps); }

int mtlsCommand(char** out) { return httpSettingsCommandRun(out, kMtls); }

// With no argument prints the stored info fields plus identity read from the hardware, with no
// right and no lock needed; with '<field> <value>' replaces one field under the info right and the
// change lock.
int infoCommand(char** out)
{
    InfoConfig config{};
    const bool usable = pduFileLoaded(infoConfigLoad(&config));
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        char mac[20] = {};
        pduEth0MacAddressGet(mac, sizeof mac);
        char model[50] = {};
        // Model and serial show 'IS NOT SET' when the read fails or returns an empty string; the
        // board serial does so when it reads as 0.
        if (pduModelStringGet(model, sizeof model) != 0 || !model[0]) {
            pduCopyField(model, "IS NOT SET");
        }
        char serial[12] = {};
        if (pduSerialNumberGet(serial, sizeof serial) != 0 || !serial[0]) {
            pduCopyField(serial, "IS NOT SET");
        }
        // 16 bytes hold the longest uint32_t in decimal, 10 digits, with its terminator.
        char boardSerial[16] = "IS NOT SET";
        if (const uint32_t number = eepromGetCrossBoardSerial()) {
            std::snprintf(boardSerial, sizeof boardSerial, "%u", number);
        }
        OutputBuffer ob;
        *out = outputBufferAlloc(&ob, 491);
        if (!*out) {
            return CMD_PROCESSING_ERROR;
        }
        outputBufferPrintf(
            &ob,
            "Name:          %s\nLocation:      %s\nContact:       %s\nResponsible:   %s\nInstaller:     %s\n"
            "Model:         %s\nHot-Plug S/N:  %s\nPDU S/N:       %s\nMAC address:   %s\n",
            config.name, config.address, config.owner, config.responsible, config.installer, model, serial, boardSerial,
            mac);
        return CMD_OK;
    }
    if (!userAllowed(USER_ACTION_INFO)) {
        return CMD_NO_PERMISSION;
    }
    // A change goes onto the file as it is under its change lock.
    SettingsChangeLock lock(PDU_INFO_SETTINGS_PATH);
    // A lock that cannot be held or a second read that fails ends the command before anything is
    // written.
    if (!lock.held() || !pduFileLoaded(infoConfigLoad(&config))) {
        return CMD_PROCESSING_ERROR;
    }
    // Maps each command word to its buffer in config and that buffer's size; the words are
    // distinct, so the loop matches at most one entry.
    struct Field {
        const char* word;
        char* text;
        size_t size;
    } const fields[] = {
        {"name", config.name, sizeof config.name},
        {"location", config.address, sizeof config.address},
        {"contact", config.owner, sizeof config.owner},
        {"responsible", config.responsible, sizeof config.responsible},
        {"installer", config.installer, sizeof config.installer},
    };
    const Field* field = nullptr;
    for (const Field& f : fields) {
        if (std::strcmp(word, f.word) == 0) {
            field = &f;
        }
    }
    if (!field) {
        return CMD_UNKNOWN_ARG;
    }
    char value[128] = {};
    argNext(value, 127);
    // The value must be non-empty, leave room for the terminator and pass pduLabelIsPlain; for a
    // 32-byte field, 31 characters is the longest accepted.
    if (!value[0] || std::strlen(value) > field->size - 1 || !pduLabelIsPlain(value)) {
        return CMD_BAD_VALUE;
    }
    // An identical value returns OK without saving or logging.
    if (std::strncmp(field->text, value, field->size) == 0) {
        return CMD_OK;
    }
    // usable comes from the first read, made before the lock; both reads must have succeeded for a
    // save.
    if (!usable) {
        return CMD_PROCESSING_ERROR;
    }
    pduCopyField(field->text, static_cast<unsigned>(field->size), value);
    shellIdsAlign();
    if (infoConfigSave(&config) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed controller info", shellUser());
    return CMD_OK;
}

// Unlike info, even reading the display settings needs the display right, checked before the lock.
int displayCommand(char** out)
{
    if (!userAllowed(USER_ACTION_DISPLAY)) {
        return CMD_NO_PERMISSION;
    }
    // The change lock from the load to the save: the web, SNMP and other
    // consoles change the same file.
    SettingsChangeLock lock(PDU_DISPLAY_SETTINGS_PATH);
    if (!lock.held()) {
        return CMD_PROCESSING_ERROR;
    }
    DisplaySettings config{};
    const bool usable = pduFileLoaded(displayConfigLoad(&config));
    // before keeps the loaded values so that on/off and rotation save only when they actually
    // differ.
    const DisplaySettings before = config;
    bool store = false;
    char word[128] = {};
    argNext(word, 127);
    if (!word[0]) {
        *out = outputText(
            "Display settings:\n    Enabled:     %s\n    Rotated:     %s\n    Brightness:  %d\n    Timeout:     %d\n",
            config.enabled ? "on" : "off", config.rotated ? "on" : "off", config.brightness, config.timeout);
        return CMD_OK;
    }
    if (std::strcmp(word, "on") == 0 || std::strcmp(word, "off") == 0) {
        config.enabled = std::strcmp(word, "on") == 0 ? 1 : 0;
        store = config.enabled != before.enabled;
    } else if (std::strcmp(word, "rotation") == 0) {
        char value[128] = {};
        argNext(value, 127);
        if (!value[0]) {
            return CMD_ARG_MISSING;
        }
        // Any rotation word other than on or off is reported as an unknown argument, not as a bad
        // value.
        if (std::strcmp(value, "on") != 0 && std::strcmp(value, "off") != 0) {
            return CMD_UNKNOWN_ARG;
        }
        config.rotated = std::strcmp(value, "on") == 0 ? 1 : 0;
        store = config.rotated != before.rotated;
    } else if (std::strcmp(word, "brightness") == 0 || std::strcmp(word, "timeout") == 0) {
        // Brightness and timeout share one parse and are told apart by the first letter of the
        // word.
        const bool brightness = word[0] == 'b';
        char value[128] = {};
        argNext(value, 127);
        if (!value[0]) {
            *out = brightness ? outputText("Brightness is %hhu.\n", config.brightness)
                              : outputText("Timeout is %hhu minutes.\n", config.timeout);
            return CMD_OK;
        }
        long number = 0;
        // The lower bound is each setting's display constant and the upper one fits the uint8_t
        // field, so the cast keeps the value.
        if (!parseNumberDec(value, brightness ? kDisplayBrightnessMin : kDisplayTimeoutMin, 255, &number)) {
            *out = strdup(brightness ? "Brightness should be between 40 and 255 value.\n"
                                     : "Timeout should be between 1 and 255 minutes.\n");
            return CMD_BAD_VALUE;
        }
        (brightness ? config.brightness : config.timeout) = static_cast<uint8_t>(number);
        // Brightness and timeout are saved even when the new number equals the old one.
        store = true;
    } else if (std::strcmp(word, "default") == 0) {
        // Restoring defaults needs the factory right and goes through displayConfigDefault,
        // returning before the usable check and the save below.
        if (!userAllowed(USER_ACTION_FACTORY)) {
            return CMD_NO_PERMISSION;
        }
        shellIdsAlign();
        if (displayConfigDefault(&config) != 0) {
            return CMD_PROCESSING_ERROR;
        }
        pduEventLog(LOG_INFO, "User \"%s\" restored display settings to default", shellUser());
        return CMD_OK;
    } else {
        return CMD_UNKNOWN_ARG;
    }
    if (!store) {
        return CMD_OK;
    }
    // As in the other commands, an unreadable record is never overwritten by an edit.
    if (!usable) {
        return CMD_PROCESSING_ERROR;
    }
    shellIdsAlign();
    if (displayConfigSave(&config) != 0) {
        return CMD_PROCESSING_ERROR;
    }
    pduEventLog(LOG_INFO, "User \"%s\" changed display settings", shellUser());
    return CMD_OK;
}
