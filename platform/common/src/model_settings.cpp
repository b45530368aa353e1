// Model parameters file "/tmp/misc/model-params.json": one unformatted object
// with the keys "din", "ain", "dout", "serial", "relay", "bank", "has_ats",
// "has_mdu", "has_input_mdu", "has_output_mdu", "has_output_meter_mdu",
// "has_accelerometer", "has_atm", "has_pcf", "has_circuit_breaker", "model",
// "max_current_bank", "max_current_phase" (flags as 0 or 1).
#include "pdu/model.h"

#include <cstring>

#include "pdu/files.h"

namespace {

// Shared by load and save, so each flag bit is read from and written to the same key.
struct FlagKey {
    const char* key;
    uint8_t bit;
};
constexpr FlagKey kFlagKeys[] = {
    {"has_ats", kModelHasAts},
    {"has_mdu", kModelHasMdu},
    {"has_input_mdu", kModelHasInputMdu},
    {"has_output_mdu", kModelHasOutputMdu},
    {"has_output_meter_mdu", kModelHasOutputMeterMdu},
    {"has_accelerometer", kModelHasAccelerometer},
    {"has_atm", kModelHasAtm},
    {"has_pcf", kModelHasPcf},
};

// A missing or non-numeric key reads as 0; other values are clamped to one byte, so 300 becomes
// 255 and -4 becomes 0. valueint is cJSON's integer form of the number, so fractions are dropped.
uint8_t byteOf(const cJSON* root, const char* key)
{
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
    if (!cJSON_IsNumber(item)) return 0;
    int v = item->valueint;
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

}  // namespace

int modelSettingsLoad(ModelSettings* model)
{
    if (model == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    // Cleared first, so every failure below hands the caller an all-zero model.
    std::memset(model, 0, sizeof *model);
    JsonReadSession session;
    int rc = jsonSettingsReadOpen(&session, PDU_MODEL_PARAMS_PATH);
    // The factory writes the parameters: there are no defaults to stand for them.
    if (rc == PDU_FILE_DEFAULTS) return PDU_FILE_IO_ERROR;
    if (rc != 0) return rc;
    if (!cJSON_IsObject(session.root)) {
        jsonReadSessionClose(&session);
        return PDU_FILE_BAD_CONTENT;
    }
    const cJSON* root = session.root;
    model->din = byteOf(root, "din");
    model->ain = byteOf(root, "ain");
    model->dout = byteOf(root, "dout");
    model->serial = byteOf(root, "serial");
    model->relay = byteOf(root, "relay");
    model->bank = byteOf(root, "bank");
    model->max_current_bank = byteOf(root, "max_current_bank");
    model->max_current_phase = byteOf(root, "max_current_phase");
    // Any non-zero value sets the bit; bits only accumulate into the cleared field.
    for (const FlagKey& f : kFlagKeys)
        if (byteOf(root, f.key) != 0) model->flags |= f.bit;
    model->has_circuit_breaker = byteOf(root, "has_circuit_breaker");
    const cJSON* text = cJSON_GetObjectItemCaseSensitive(root, "model");
    // The memset leaves the field's last byte zero, so copying at most size-1 bytes keeps it
    // terminated; a missing or non-string key leaves it empty.
    if (cJSON_IsString(text) && text->valuestring != nullptr)
        std::strncpy(model->model, text->valuestring, sizeof model->model - 1);
    jsonReadSessionClose(&session);
    return 0;
}

int modelSettingsSave(const ModelSettings* model)
{
    if (model == nullptr) return PDU_FILE_MISSING_ARGUMENT;
    cJSON* root = cJSON_CreateObject();
    if (root == nullptr) return PDU_FILE_NO_MEMORY;
    auto flag = [&](uint8_t bit) { return (model->flags & bit) ? 1 : 0; };
    cJSON_AddNumberToObject(root, "din", model->din);
    cJSON_AddNumberToObject(root, "ain", model->ain);
    cJSON_AddNumberToObject(root, "dout", model->dout);
    cJSON_AddNumberToObject(root, "serial", model->serial);
    cJSON_AddNumberToObject(root, "relay", model->relay);
    cJSON_AddNumberToObject(root, "bank", model->bank);
    for (const FlagKey& f : kFlagKeys) cJSON_AddNumberToObject(root, f.key, flag(f.bit));
    cJSON_AddNumberToObject(root, "has_circuit_breaker", model->has_circuit_breaker);
    // One byte longer than the field and zero-filled, so a model text filling the whole field
    // still ends in a terminator before cJSON copies it.
    char text[sizeof model->model + 1] = {};
    std::memcpy(text, model->model, sizeof model->model);
    cJSON_AddStringToObject(root, "model", text);
    cJSON_AddNumberToObject(root, "max_current_bank", model->max_current_bank);
    cJSON_AddNumberToObject(root, "max_current_phase", model->max_current_phase);
    int rc = jsonWriteFile(PDU_MODEL_PARAMS_PATH, root);
    cJSON_Delete(root);
    return rc;
}

PDU_DEFINE_SETTINGS_STAMP(checkModelSettingsChanged, settingsModelLastChangeUpdate, PDU_MODEL_PARAMS_PATH)
