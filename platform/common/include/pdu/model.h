// The device's model parameters, derived from its model code and kept in
// "/tmp/misc/model-params.json" (written at boot or by the settings migration).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pdu/changestamp.h"

#define PDU_MODEL_PARAMS_PATH "/tmp/misc/model-params.json"

// flags bits
constexpr uint8_t kModelHasMdu = 0x01;       // modules on the internal bus, on-board meter
constexpr uint8_t kModelHasInputMdu = 0x02;  // banks and phases are metered
constexpr uint8_t kModelHasOutputMdu = 0x04;
constexpr uint8_t kModelHasOutputMeterMdu = 0x08;
constexpr uint8_t kModelHasAts = 0x10;  // internal transfer switch
constexpr uint8_t kModelHasAccelerometer = 0x20;
constexpr uint8_t kModelHasPcf = 0x40;
constexpr uint8_t kModelHasAtm = 0x80;

#pragma pack(push, 4)
struct ModelSettings {
    uint8_t din;
    uint8_t ain;
    uint8_t dout;
    uint8_t relay;  // switched outlet groups: the count of embedded sockets
    uint8_t serial;
    uint8_t bank;  // number of banks (0 none)
    uint8_t max_current_bank;
    uint8_t max_current_phase;
    uint8_t flags;
    uint8_t pad0[3];
    uint32_t has_circuit_breaker;
    char model[20];  // hardware version text
    uint8_t reserved[8];
};
#pragma pack(pop)
static_assert(sizeof(ModelSettings) == 44);
static_assert(offsetof(ModelSettings, flags) == 8);
static_assert(offsetof(ModelSettings, has_circuit_breaker) == 12);
static_assert(offsetof(ModelSettings, model) == 16);

// 0 when loaded; on failure the record is zeroed.
int modelSettingsLoad(ModelSettings* model);
int modelSettingsSave(const ModelSettings* model);

// The model parameters' change stamp (the file is rewritten after a model
// code change or a settings migration).
PDU_DECLARE_SETTINGS_STAMP(checkModelSettingsChanged, settingsModelLastChangeUpdate)

// Parses a model code (the first line of "/tmp/misc/model") into model
// parameters. 0 parsed; 1 the text does not follow the grammar; 2 unknown
// hardware generation or family (or generation 8 on a short build); 3 a
// family-1 code with more than 2 banks on generation 1, 3, 4 or 5. The record
// is filled as far as parsing got; use it only on 0.
int modelParse(const char* code, ModelSettings* model);
// Cursor steps of the parser (each moves *cursor over what it accepts).
bool modelCheckNoDelimeter(const char** cursor);
bool modelCheckBracketOpen(const char** cursor, int* open);
bool modelCheckBracketClose(const char** cursor, int* open);
bool parseCableLength(const char** cursor);
bool parseConnector(const char** cursor);
bool parsePlugType(const char** cursor);
