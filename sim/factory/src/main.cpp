// pdufactory: puts in place what a delivered controller of a pdusim scenario
// holds before its services first start, so the services see one consistent
// product instead of their built-in fall-backs:
//   - from the factory: the model code ("/tmp/misc/model"), the own unit's
//     sockets layout ("/home/system/settings/pdu/factory_sockets.json"), the
//     own unit's calibration ("/tmp/misc/calibration_conf.json", gains 1.0 for
//     the model's banks and the layout's outlets) and the energy-meter chip
//     gains ("/home/system/settings/emeter_calibration.json", with the copy in
//     "/tmp/misc" that later software reads); the default users settings
//     ("/home/system/settings/pdu/users.json": the owner "admin");
//   - from the boot: the model parameters derived from the code
//     ("/tmp/misc/model-params.json") and the identity read from the board's
//     EEPROM ("/tmp/misc/serial", "/tmp/misc/hwrev", "/tmp/mac", "/tmp/mac2");
//   - the default service list ("/home/system/settings/pdu.json") and boot
//     console (`console`, `console_off`).
//
//   pdufactory [--scenario FILE]        (default: pdusim's default scenario)
//
// The scenario's "factory" object names the build: {"model": CODE, "modules":
// [{"address": A, "family": F, "variant": V, "sockets": ["c13", ...]}, ...]}
// (address 0: the unit's on-board sockets). EEPROM fields and chip gains come
// from its "board" object. Everything is checked before the first file is
// written. Runs inside the sandbox only: it writes the device's fixed paths.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cJSON.h>

#include "board.h"
#include "pdu/cpdus.h"
#include "pdu/default_services.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/inputs_settings.h"
#include "pdu/model.h"
#include "pdu/paths.h"
#include "pdu/powerunit.h"
#include "pdu/snmp.h"
#include "scenario_file.h"
#include "pdu/users.h"

namespace {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct SocketName {
    const char* name;
    SocketType_t type;
};
constexpr SocketName kSocketNames[] = {
    {"unknown", SOCKET_TYPE_NONE}, {"none", SOCKET_TYPE_NONE},     {"c13", SOCKET_TYPE_C13},
    {"c19", SOCKET_TYPE_C19},      {"schuko", SOCKET_TYPE_SCHUKO}, {"c39", SOCKET_TYPE_C39},
    {"c13l", SOCKET_TYPE_C13L},    {"c19l", SOCKET_TYPE_C19L},     {"c39l", SOCKET_TYPE_C39L},
};

// The outlets' reboot delay as delivered, should the layout be taken up as
// sockets settings too.
constexpr uint8_t kRebootDelayS = 2;

struct JsonDoc {
    cJSON* root = nullptr;
    ~JsonDoc() { cJSON_Delete(root); }
};

const cJSON* member(const cJSON* obj, const char* key) { return cJSON_GetObjectItemCaseSensitive(obj, key); }

int intIn(const cJSON* obj, const char* key, int lo, int hi, const std::string& where)
{
    const cJSON* v = member(obj, key);
    if (!cJSON_IsNumber(v) || v->valuedouble != (double)v->valueint || v->valueint < lo || v->valueint > hi)
        throw Failure(where + ": \"" + key + "\" must be a whole number " + std::to_string(lo) + "-" +
                      std::to_string(hi));
    return v->valueint;
}

// A board value as pdusim keeps it: texts as they are, numbers as whole numbers.
bool boardText(const cJSON* board, const char* key, std::string* out)
{
    const cJSON* v = member(board, key);
    if (cJSON_IsString(v) && v->valuestring != nullptr) {
        *out = v->valuestring;
    } else if (cJSON_IsNumber(v)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.0f", v->valuedouble);
        *out = text;
    } else {
        return false;
    }
    return !out->empty() && out->find_first_of("\r\n") == std::string::npos;
}

uint16_t chipGain(const cJSON* board, const std::string& key, uint16_t fallback)
{
    std::string text;
    if (!boardText(board, key.c_str(), &text)) return fallback;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 0);
    if (end == text.c_str() || *end != '\0' || v < 1 || v > 65535)
        throw Failure("board key \"" + key + "\" must be a chip gain 1-65535");
    return (uint16_t)v;
}

struct Plan {
    std::string model;
    ModelSettings params{};
    bool hasLayout = false;
    CpduConfig layout{};
    int outlets = 0;
    EmeterCalibration gains{};
    std::vector<std::pair<std::string, std::string>> identity;  // path, text
};

Plan planFrom(const cJSON* scenario)
{
    Plan plan;
    if (!cJSON_IsObject(scenario)) throw Failure("the scenario is not a JSON object");
    const cJSON* factory = member(scenario, "factory");
    if (!cJSON_IsObject(factory)) throw Failure("the scenario has no \"factory\" object");
    const cJSON* code = member(factory, "model");
    if (!cJSON_IsString(code) || code->valuestring == nullptr || code->valuestring[0] == '\0')
        throw Failure("factory: \"model\" must be the model code");
    plan.model = code->valuestring;
    if (plan.model.size() >= sizeof plan.layout.model) throw Failure("factory: the model code is too long");
    if (int rc = modelParse(plan.model.c_str(), &plan.params); rc != 0)
        throw Failure("factory: model code " + plan.model + " does not parse (" + std::to_string(rc) + ")");

    if (const cJSON* modules = member(factory, "modules")) {
        if (!cJSON_IsArray(modules) || cJSON_GetArraySize(modules) > kCpduMaxModules)
            throw Failure("factory: \"modules\" must list up to " + std::to_string(kCpduMaxModules) + " modules");
        plan.hasLayout = true;
        std::snprintf(plan.layout.name, sizeof plan.layout.name, "PDU");
        std::snprintf(plan.layout.model, sizeof plan.layout.model, "%s", plan.model.c_str());
        const cJSON* m;
        cJSON_ArrayForEach(m, modules)
        {
            std::string where = "factory module " + std::to_string(plan.layout.mduNum + 1);
            if (!cJSON_IsObject(m)) throw Failure(where + " is not an object");
            MduConfig& mdu = plan.layout.mdu[plan.layout.mduNum++];
            // The own unit's modules sit at 1-7; 0 stands for its on-board sockets.
            mdu.address = (uint8_t)intIn(m, "address", 0, 7, where);
            mdu.modelHi = (uint8_t)(mdu.address == 0 ? 0 : intIn(m, "family", 0, 255, where));
            mdu.modelLow = (uint8_t)(mdu.address == 0 ? 0 : intIn(m, "variant", 0, 255, where));
            const cJSON* sockets = member(m, "sockets");
            if (!cJSON_IsArray(sockets) || cJSON_GetArraySize(sockets) > kMduMaxLoads)
                throw Failure(where + ": \"sockets\" must list up to " + std::to_string(kMduMaxLoads) + " types");
            const cJSON* s;
            cJSON_ArrayForEach(s, sockets)
            {
                const SocketName* found = nullptr;
                if (cJSON_IsString(s))
                    for (const SocketName& n : kSocketNames)
                        if (std::strcmp(n.name, s->valuestring) == 0) found = &n;
                if (found == nullptr)
                    throw Failure(where + ": socket types are unknown, none, c13, c19, schuko, c39, c13l, c19l, c39l");
                LoadConfig& load = mdu.load[mdu.loadNum++];
                load.socketType = found->type;
                load.rt = kRebootDelayS;
            }
            plan.outlets += mdu.loadNum;
            for (int k = 0; k + 1 < plan.layout.mduNum; ++k)
                if (plan.layout.mdu[k].address == mdu.address)
                    throw Failure(where + ": address " + std::to_string(mdu.address) + " is used twice");
        }
        if (plan.outlets > kRelaysMaxLoads) throw Failure("factory: more outlets than a unit holds");
        if (plan.outlets != plan.params.relay)
            std::fprintf(stderr, "pdufactory: warning: the layout has %d outlets, the model code names %u\n",
                         plan.outlets, (unsigned)plan.params.relay);
    }

    const cJSON* board = member(scenario, "board");
    emeterCalibrationSettingsDefault(&plan.gains);
    for (int ch = 0; ch < EMETER_CHANNELS; ++ch) {
        std::string prefix = "emeter." + std::to_string(ch) + ".";
        plan.gains.channel[ch].voltageGain =
            chipGain(board, prefix + "voltage_gain", plan.gains.channel[ch].voltageGain);
        plan.gains.channel[ch].currentGain =
            chipGain(board, prefix + "current_gain", plan.gains.channel[ch].currentGain);
    }
    const std::pair<const char*, const char*> fields[] = {
        {"eeprom.serial", "/tmp/misc/serial"},
        {"eeprom.hwrev", "/tmp/misc/hwrev"},
        {"eeprom.mac0", "/tmp/mac"},
        {"eeprom.mac1", "/tmp/mac2"},
    };
    for (const auto& [key, path] : fields) {
        std::string text;
        if (boardText(board, key, &text)) plan.identity.emplace_back(path, text + "\n");
    }
    return plan;
}

void makeFolders(const std::string& path)
{
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

void check(int rc, const std::string& what)
{
    if (rc != 0) throw Failure("can't write " + what + " (" + std::to_string(rc) + ")");
}

void writeText(const std::string& path, const std::string& text)
{
    makeFolders(path);
    check(pduFileReplaceLocked(path.c_str(), text.data(), text.size()), path);
}

void place(const Plan& plan)
{
    writeText("/tmp/misc/model", plan.model + "\n");
    check(modelSettingsSave(&plan.params), PDU_MODEL_PARAMS_PATH);
    if (plan.hasLayout) check(pduFactoryConfigSave(&plan.layout), PDU_FACTORY_SOCKETS_PATH);
    PduCalibrationConfig calibration;
    cpduCalibrationConfigDefault(&calibration, plan.params.bank, (uint8_t)plan.outlets);
    check(pduCalibrationConfigSave(&calibration), PDU_CALIBRATION_CONFIG_PATH);
    makeFolders(EMETER_CALIBRATION_PATH);
    check(emeterCalibrationSettingsSave(&plan.gains), EMETER_CALIBRATION_PATH);
    check(copy_file(EMETER_CALIBRATION_PATH, "/tmp/misc/emeter_calibration.json"), "/tmp/misc/emeter_calibration.json");
    for (const auto& [path, text] : plan.identity) writeText(path, text);
    UsersConfig users;
    userSettingsDefaultsGet(&users);
    makeFolders(PDU_USERS_SETTINGS_PATH);
    check(userSettingsSave(&users), PDU_USERS_SETTINGS_PATH);
    check(setDefaultInputs(plan.params.ain, plan.params.din), PDU_INPUTS_CONFIG_PATH);
    GuardConfig guard;
    guardConfigDefaults(&guard);
    check(guardConfigSave(&guard), PDU_GUARD_CONFIG_PATH);
    // The SNMP settings and the daemon's configuration made from them.
    SnmpConfig snmp;
    snmpConfigDefaults(&snmp);
    check(snmpConfigSave(&snmp), PDU_SNMP_CONFIG_PATH);
    check(snmpConfigApply(&snmp), PDU_SNMPD_CONF_PATH);
    // A delivered controller holds the default service list and boot console.
    check(setDefaultServices(), PDU_SERVICE_LIST);
}

int usage()
{
    std::fprintf(stderr, "usage: pdufactory [--scenario FILE]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string path = PDUFACTORY_DEFAULT_SCENARIO;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--scenario" || a == "-s") && i + 1 < argc)
            path = argv[++i];
        else
            return usage();
    }
    if (std::getenv("PDU_SANDBOX_DIR") == nullptr) {
        std::fprintf(stderr, "pdufactory: run me inside sim/sandbox (I write the device's own paths)\n");
        return 2;
    }
    try {
        JsonDoc doc;
        std::string err;
        const std::string text = pdusim::scenarioFileText(path, err);
        if (!err.empty()) throw Failure(err);
        doc.root = cJSON_Parse(text.c_str());
        if (doc.root == nullptr) throw Failure("scenario " + path + " is not valid JSON");
        Plan plan = planFrom(doc.root);
        place(plan);
        std::printf("pdufactory: %s, %d modules with %d outlets in the factory layout, %u banks\n", plan.model.c_str(),
                    plan.layout.mduNum, plan.outlets, (unsigned)plan.params.bank);
    } catch (const Failure& e) {
        std::fprintf(stderr, "pdufactory: %s\n", e.what());
        return 1;
    }
    return 0;
}
