// Extended-log settings (extlog.h): {"devices":B}.
#include "pdu/extlog.h"

#include <syslog.h>
#include <unistd.h>

#include <cJSON.h>

#include "pdu/files.h"

int extendedLogConfigLoad(ExtendedLogConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    *config = ExtendedLogConfig{};
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_EXTLOG_CONFIG_PATH);
    if (rc != 0) return rc;
    const cJSON* devices = cJSON_GetObjectItemCaseSensitive(session.root, "devices");
    // A failed parse leaves root null and fails here too, as does a non-boolean "devices", giving
    // PDU_FILE_BAD_CONTENT.
    if (cJSON_IsObject(session.root) && cJSON_IsBool(devices)) {
        config->devices = cJSON_IsTrue(devices) ? 1 : 0;
    } else {
        syslog(LOG_ERR, "Can't load extended-log settings: %s is not {\"devices\":B}", PDU_EXTLOG_CONFIG_PATH);
        rc = PDU_FILE_BAD_CONTENT;
    }
    jsonReadSessionClose(&session);
    return rc;
}

int extendedLogConfigSave(const ExtendedLogConfig* config)
{
    if (config == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = cJSON_CreateObject();
    // Any nonzero value is saved as true.
    cJSON_AddBoolToObject(root, "devices", config->devices != 0);
    // The parent folders are made only outside a settings preview; under one, jsonWriteFile keeps
    // the text in the preview instead of writing it.
    pdu_make_parents(PDU_EXTLOG_CONFIG_PATH);
    int rc = jsonWriteFile(PDU_EXTLOG_CONFIG_PATH, root);
    cJSON_Delete(root);
    return rc;
}
