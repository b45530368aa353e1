// Energy-meter chip calibration: the stored gains and their way into the chips.
#include <cJSON.h>
#include <syslog.h>

#include <pdu/files.h>

#include "internal.h"

extern "C" {

// Sets every channel to the default gains; a null pointer is ignored.
void emeterCalibrationSettingsDefault(EmeterCalibration* calibration)
{
    if (calibration == nullptr) return;
    for (auto& ch : calibration->channel) {
        ch.voltageGain = EMETER_DEFAULT_VOLTAGE_GAIN;
        ch.currentGain = EMETER_DEFAULT_CURRENT_GAIN;
    }
}

int emeterCalibrationSettingsLoad(EmeterCalibration* calibration)
{
    if (calibration == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Defaults go in first, so every failure return below leaves *calibration holding them rather
    // than older values.
    emeterCalibrationSettingsDefault(calibration);
    if (!pdu_file_exist(EMETER_CALIBRATION_PATH)) {
        syslog(LOG_WARNING, "No energy meter calibration in %s, using defaults", EMETER_CALIBRATION_PATH);
        return PDU_FILE_IO_ERROR;
    }
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, EMETER_CALIBRATION_PATH);
    if (rc != 0) {
        syslog(LOG_ERR, "Can't read energy meter calibration %s, using defaults", EMETER_CALIBRATION_PATH);
        // A PDU_FILE_DEFAULTS result here means the file vanished after the existence check, so it
        // is reported as an I/O error, like the missing-file case.
        return rc == PDU_FILE_DEFAULTS ? PDU_FILE_IO_ERROR : rc;  // gone since the check
    }
    // Parsing goes into a copy, so a file that fails halfway changes nothing; only a fully valid
    // file is copied out at the end.
    EmeterCalibration loaded;
    emeterCalibrationSettingsDefault(&loaded);
    rc = PDU_FILE_OK;
    const cJSON* channels = cJSON_GetObjectItemCaseSensitive(session.root, "channels");
    // The array must hold exactly EMETER_CHANNELS entries; a shorter or longer list rejects the
    // whole file.
    if (!cJSON_IsArray(channels) || cJSON_GetArraySize(channels) != EMETER_CHANNELS) {
        rc = PDU_FILE_BAD_CONTENT;
    } else {
        int i = 0;
        const cJSON* ch;
        cJSON_ArrayForEach(ch, channels)
        {
            const cJSON* v = cJSON_GetObjectItemCaseSensitive(ch, "voltage_gain");
            const cJSON* c = cJSON_GetObjectItemCaseSensitive(ch, "current_gain");
            // Both gains must be numbers from 0 to 65535, the uint16_t range, so the casts below
            // cannot wrap.
            if (!cJSON_IsNumber(v) || !cJSON_IsNumber(c) || v->valuedouble < 0 || v->valuedouble > 65535 ||
                c->valuedouble < 0 || c->valuedouble > 65535) {
                rc = PDU_FILE_BAD_CONTENT;
                break;
            }
            // 0: a channel the factory calibration did not cover (a model
            // with fewer channels stores 0 there); it keeps the default.
            if (v->valuedouble >= 1) loaded.channel[i].voltageGain = uint16_t(v->valuedouble);
            // The casts truncate: 1234.9 is stored as 1234, while 0.5 is below 1 and keeps the
            // default, as 0 does.
            if (c->valuedouble >= 1) loaded.channel[i].currentGain = uint16_t(c->valuedouble);
            ++i;
        }
    }
    // The session is closed on both the success path and the bad-content path before returning.
    jsonReadSessionClose(&session);
    if (rc != PDU_FILE_OK) {
        syslog(LOG_ERR, "Invalid energy meter calibration in %s, using defaults", EMETER_CALIBRATION_PATH);
        return rc;
    }
    *calibration = loaded;
    return PDU_FILE_OK;
}

int emeterCalibrationSettingsSave(const EmeterCalibration* calibration)
{
    if (calibration == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = cJSON_CreateObject();
    cJSON* channels = root ? cJSON_AddArrayToObject(root, "channels") : nullptr;
    if (channels == nullptr) {
        cJSON_Delete(root);
        return PDU_FILE_NO_MEMORY;
    }
    for (const auto& ch : calibration->channel) {
        cJSON* o = cJSON_CreateObject();
        if (o == nullptr || !cJSON_AddNumberToObject(o, "voltage_gain", ch.voltageGain) ||
            !cJSON_AddNumberToObject(o, "current_gain", ch.currentGain)) {
            // o is not yet in the array, so it needs its own delete; deleting root frees the
            // objects already added.
            cJSON_Delete(o);
            cJSON_Delete(root);
            return PDU_FILE_NO_MEMORY;
        }
        cJSON_AddItemToArray(channels, o);
    }
    // jsonWriteFile's result is passed through unchanged, and root is freed whether or not the
    // write worked.
    int rc = jsonWriteFile(EMETER_CALIBRATION_PATH, root);
    cJSON_Delete(root);
    if (rc != 0) syslog(LOG_ERR, "Can't save energy meter calibration to %s", EMETER_CALIBRATION_PATH);
    return rc;
}

int emeterCalibrationSettingsApply(const EmeterCalibration* calibration)
{
    if (calibration == nullptr) return -1;
    int rc = 0;
    // Writing goes on for the remaining channels after a failed write; the result is -1 if any
    // single write failed.
    for (int i = 0; i < EMETER_CHANNELS; ++i) {
        if (emeterWriteVoltageGain(i, calibration->channel[i].voltageGain) != 0) rc = -1;
        if (emeterWriteCurrentGain(i, calibration->channel[i].currentGain) != 0) rc = -1;
    }
    return rc;
}

}  // extern "C"
