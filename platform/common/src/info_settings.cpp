// Controller information texts (pdu/info.h).

#include "pdu/info.h"

#include <syslog.h>

#include <cstring>

#include "pdu/files.h"
#include "pdu/util.h"

namespace {

// Copies the string at key, cut by pduCopyField to size. A missing or non-string value gives an
// empty field rather than an error.
void readText(const cJSON* root, const char* key, char* field, unsigned size)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    pduCopyField(field, size, cJSON_IsString(item) ? item->valuestring : "");
}

}  // namespace

void infoConfigDefaultsGet(InfoConfig* config)
{
    if (config) {
        // Every text field starts empty. name takes the model string when pduModelStringGet
        // succeeds and otherwise stays empty.
        std::memset(config, 0, sizeof *config);
        // A controller nobody has named yet goes by its model (sysName too).
        char model[64] = {};
        if (pduModelStringGet(model, sizeof model) == 0) {
            pduCopyField(config->name, model);
        }
    }
}

int infoConfigLoad(InfoConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_INFO_SETTINGS_PATH);
    // Fields are read into a separate struct, so config is overwritten only after the whole file
    // has been read.
    InfoConfig parsed{};
    if (rc == PDU_FILE_OK) {
        if (!cJSON_IsObject(session.root)) {
            rc = PDU_FILE_BAD_CONTENT;
        } else {
            readText(session.root, "name", parsed.name, sizeof parsed.name);
            readText(session.root, "address", parsed.address, sizeof parsed.address);
            readText(session.root, "owner", parsed.owner, sizeof parsed.owner);
            readText(session.root, "responsible", parsed.responsible, sizeof parsed.responsible);
            readText(session.root, "installer", parsed.installer, sizeof parsed.installer);
        }
    }
    // The session is closed on every path, including a failed open.
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        // No file (PDU_FILE_DEFAULTS) is not logged, but other errors are. Both cases give the
        // defaults and pass rc back.
        if (rc != PDU_FILE_DEFAULTS) syslog(LOG_ERR, "Can't load info settings (%d), using defaults", rc);
        infoConfigDefaultsGet(config);
        return rc;
    }
    *config = parsed;
    return PDU_FILE_OK;
}

int infoConfigSave(const InfoConfig* config)
{
    if (!config) {
        return PDU_FILE_MISSING_ARGUMENT;
    }
    InfoConfig copy = *config;
    // Each field is terminated in a copy, so cJSON never reads past an unterminated array, and the
    // caller's struct stays as it was.
    copy.name[sizeof copy.name - 1] = '\0';
    copy.address[sizeof copy.address - 1] = '\0';
    copy.owner[sizeof copy.owner - 1] = '\0';
    copy.responsible[sizeof copy.responsible - 1] = '\0';
    copy.installer[sizeof copy.installer - 1] = '\0';
    cJSON* root = cJSON_CreateObject();
    if (!root) {
        return PDU_FILE_NO_MEMORY;
    }
    cJSON_AddStringToObject(root, "name", copy.name);
    cJSON_AddStringToObject(root, "address", copy.address);
    cJSON_AddStringToObject(root, "owner", copy.owner);
    cJSON_AddStringToObject(root, "responsible", copy.responsible);
    cJSON_AddStringToObject(root, "installer", copy.installer);
    pdu_make_parents(PDU_INFO_SETTINGS_PATH);
    const int rc = jsonWriteFile(PDU_INFO_SETTINGS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

void infoConfigLog(const InfoConfig* config)
{
    if (config) {
        // The precisions cap each field in the log line. A 30-character name shows its first 20.
        syslog(LOG_INFO,
               "Info settings: name \"%.20s\", location \"%.110s\", contact \"%.50s\", responsible \"%.50s\", "
               "installer \"%.50s\"",
               config->name, config->address, config->owner, config->responsible, config->installer);
    }
}

PDU_DEFINE_SETTINGS_STAMP(checkInfoSettingsChanged, settingsInfoLastChangeUpdate, PDU_INFO_SETTINGS_PATH)
