// Settings loaders: the file as an outside writer (the settings migration, an
// upload, a damaged flash) leaves it, then load -> save -> load.
//
// Compiled once and linked into one harness per area, whose own one-line
// source defines pduFuzzSettingsArea (fuzz/CMakeLists.txt). Checks, besides the
// sanitizers: a failed load leaves the file as it was; a record that loaded
// saves, loads again to the same record, and saves to the same text.
#include <cJSON.h>

#include <cstring>
#include <string>
#include <vector>

#include "board.h"
#include "pdu/ats.h"
#include "fuzz_util.h"
#include "pdu/cpdus.h"
#include "pdu/display.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/info.h"
#include "pdu/lan.h"
#include "pdu/ledlevels.h"
#include "pdu/model.h"
#include "pdu/modbus_server.h"
#include "pdu/paths.h"
#include "pdu/pingwdg.h"
#include "pdu/powerunit.h"
#include "pdu/serial.h"
#include "pdu/acs_settings.h"
#include "pdu/scripts.h"
#include "pdu/smtp.h"
#include "pdu/snmp.h"
#include "pdu/tftp.h"
#include "pdu/timezone.h"
#include "pdu/usbcams.h"
#include "pdu/users.h"
#include "pdu/websettings.h"
#include "servicelist.h"

namespace {

// This is the default comparison. It compares whole records byte for byte, padding included, which
// is why roundTrip builds each record from Rec{} before loading.
template <typename Rec>
bool sameBytes(const Rec& a, const Rec& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// This is the default release, for areas whose loader leaves nothing to free.
template <typename Rec>
void noRelease(Rec*)
{
}

// It serves only the failure message. It reports the offset of the first unequal byte with both
// values. For example, 5 at offset 12 in the first record and 7 in the second gives "at byte 12: 5
// then 7".
template <typename Rec>
std::string firstDifference(const Rec& a, const Rec& b)
{
    const auto* x = reinterpret_cast<const uint8_t*>(&a);
    const auto* y = reinterpret_cast<const uint8_t*>(&b);
    for (size_t i = 0; i < sizeof a; ++i)
        if (x[i] != y[i])
            return "at byte " + std::to_string(i) + ": " + std::to_string(x[i]) + " then " + std::to_string(y[i]);
    return "none";
}

// One settings area: its file, loader (true when loaded) and saver (null
// for an area that is only read).
template <typename Rec>
struct Area {
    // This file is overwritten with the input, and after each save it is read back as the saved
    // text.
    const char* path;
    bool (*load)(Rec*);
    bool (*save)(const Rec*);
    // Areas whose records hold pointers replace this with a comparison that follows the pointers.
    bool (*same)(const Rec&, const Rec&) = sameBytes<Rec>;
    // This runs on every record that was loaded into, including after a failed load, so whatever a
    // loader allocated before failing is freed.
    void (*release)(Rec*) = noRelease<Rec>;
};

// Order of steps: write the input, load, save, read the text, load again, compare, save again, and
// compare the two texts. Each save overwrites the input file, so from then on the file holds only
// the saver's output.
template <typename Rec>
void roundTrip(const Area<Rec>& area, const uint8_t* data, size_t size)
{
    FUZZ_CHECK(fuzz::writeFile(area.path, data, size), "can't write %s", area.path);
    Rec first{};
    // A load that fails must leave the file exactly as the input wrote it. The check compares it
    // byte for byte, so a loader that rewrites or truncates the file on failure is caught.
    if (!area.load(&first)) {
        area.release(&first);
        FUZZ_CHECK(fuzz::readFile(area.path) == std::string((const char*)data, size), "a failed load changed %s",
                   area.path);
        return;
    }
    // An area without a saver stops once its load has run.
    if (area.save == nullptr) {
        area.release(&first);
        return;
    }
    FUZZ_CHECK(area.save(&first), "the loaded record does not save");
    const std::string text = fuzz::readFile(area.path);
    Rec second{};
    // The second load reads the saver's text, not the input, so anything the saver writes that its
    // own loader refuses shows up here.
    FUZZ_CHECK(area.load(&second), "the saved file does not load: %s", text.c_str());
    FUZZ_CHECK(area.same(first, second), "load -> save -> load differs (%s); saved: %s",
               firstDifference(first, second).c_str(), text.c_str());
    // Saving the reloaded record must give the same text again. A field that drifts on every
    // load/save cycle would make the two texts differ even when the records compared equal.
    FUZZ_CHECK(area.save(&second), "the reloaded record does not save");
    const std::string again = fuzz::readFile(area.path);
    FUZZ_CHECK(again == text, "saved twice, two texts:\n%s\n%s", text.c_str(), again.c_str());
    area.release(&first);
    area.release(&second);
}

// ---- the areas ---------------------------------------------------------

const Area<HttpHttpsConfig> kHttp{
    PDU_HTTP_HTTPS_SETTINGS_PATH,
    [](HttpHttpsConfig* c) { return httpHttpsConfigLoad(c) == 0; },
    [](const HttpHttpsConfig* c) { return httpHttpsConfigSave(c) == 0; },
};

const Area<RadiusConfig> kRadius{
    PDU_RADIUS_SETTINGS_PATH,
    [](RadiusConfig* c) { return radiusConfigLoad(c) == 0; },
    [](const RadiusConfig* c) { return radiusConfigSave(c) == 0; },
};

const Area<UsersConfig> kUsers{
    PDU_USERS_SETTINGS_PATH,
    [](UsersConfig* c) { return userSettingsLoad(c) == 0; },
    [](const UsersConfig* c) { return userSettingsSave(c) == 0; },
};

const Area<PduCalibrationConfig> kCalibration{
    PDU_CALIBRATION_CONFIG_PATH,
    [](PduCalibrationConfig* c) { return pduCalibrationConfigLoad(c) == 0; },
    [](const PduCalibrationConfig* c) { return pduCalibrationConfigSave(c) == 0; },
};

// The exchange file of a cascaded unit's calibration (same form, own loader entry).
const Area<PduCalibrationConfig> kCpduCalibration{
    PDU_CPDU_CALIBRATION_EXCHANGE_PATH,
    [](PduCalibrationConfig* c) {
        // This loader takes its path as an argument, so it is given the exchange path explicitly.
        // The rereads after each save use the same path.
        return cpduCalibrationConfigLoadFromFile(PDU_CPDU_CALIBRATION_EXCHANGE_PATH, c) == 0;
    },
    [](const PduCalibrationConfig* c) { return cpduCalibrationConfigSave(c) == 0; },
};

const Area<BanksSettingsRecord> kBanks{
    PDU_BANKS_CONFIG_PATH,
    [](BanksSettingsRecord* c) { return banksConfigLoad(c) == 0; },
    [](const BanksSettingsRecord* c) { return banksConfigSave(c) == 0; },
};

// Unlike every other loader here, accEnergyLoad counts 1 as success.
const Area<AccEnergyRecord> kEnergy{
    PDU_ACC_ENERGY_PATH,
    [](AccEnergyRecord* c) { return accEnergyLoad(c) == 1; },
    [](const AccEnergyRecord* c) { return accEnergySave(c) == 0; },
};

const Area<CpduBusConfig> kCpduBus{
    PDU_CPDU_BUS_CONFIG_PATH,
    [](CpduBusConfig* c) { return cpduBusConfigLoad(c) == 0; },
    [](const CpduBusConfig* c) { return cpduBusConfigSave(c) == 0; },
};

// sock_conf.json; the cascade exchange file "cpdu.json" has the same form and loader.
const Area<CpdusConfig> kCpdus{
    PDU_CPDUS_CONFIG_PATH,
    [](CpdusConfig* c) {
        // A record that fails to load is returned as failed before the shortcuts are made.
        if (cpdusConfigLoad(c) != 0) return false;
        // The shortcuts are built on each loaded record, the first and the second alike, so the
        // byte comparison sees both records built the same way.
        cpduMakeLoadsShortcuts(c);
        return true;
    },
    [](const CpdusConfig* c) { return cpdusConfigSave(c) == 0; },
};

const Area<CpduConfig> kFactorySockets{
    PDU_FACTORY_SOCKETS_PATH,
    [](CpduConfig* c) { return pduFactoryConfigLoad(c) == 0; },
    [](const CpduConfig* c) { return pduFactoryConfigSave(c) == 0; },
};

// ports points to an allocated array, so comparing raw bytes would compare two addresses. This
// compares the count and then the first number entries. For example, number 2 compares 2 * sizeof
// *ports bytes. With number 0 the arrays are not touched.
bool sameSerial(const SerialConfig& a, const SerialConfig& b)
{
    return a.number == b.number && (a.number == 0 || std::memcmp(a.ports, b.ports, a.number * sizeof *a.ports) == 0);
}

// serialConfigFree as the release frees the ports of both records once the checks are done.
const Area<SerialConfig> kSerial{
    PDU_SERIAL_CONFIG_PATH,
    [](SerialConfig* c) { return serialConfigLoad(c) == 0; },
    [](const SerialConfig* c) { return serialConfigSave(c) == 0; },
    sameSerial,
    serialConfigFree,
};

const Area<LedLevelsConfig> kLedLevels{
    PDU_LED_LEVELS_CONFIG_PATH,
    [](LedLevelsConfig* c) { return ledLevelsConfigLoad(c) == 0; },
    [](const LedLevelsConfig* c) { return ledLevelsConfigSave(c) == 0; },
};

// Besides the round trip: a LAN record that loads holds only address texts,
// since each goes into the generated interfaces file or resolv.conf.
bool lanLoad(LanConfig* c)
{
    if (lanConfigLoad(c) != 0) return false;
    // A field's text is bounded by the field size, so an unterminated field is still read within
    // its array. An empty text counts as good.
    auto address = [](const char* text, size_t size, int kind) {
        const std::string t(text, strnlen(text, size));
        return t.empty() || networkAddressVerify(t.c_str(), kind);
    };
    // Index i checks interface i together with name server i. Kind 1 covers the address, mask,
    // gateway and name server; kind 2 covers the two ipv6 fields.
    for (int i = 0; i < 2; ++i) {
        const LanIfaceConfig& f = c->iface[i];
        FUZZ_CHECK(address(f.ip, sizeof f.ip, 1) && address(f.mask, sizeof f.mask, 1) &&
                       address(f.gw, sizeof f.gw, 1) && address(f.ipv6, sizeof f.ipv6, 2) &&
                       address(f.ipv6gw, sizeof f.ipv6gw, 2) && address(c->dns[i], sizeof c->dns[i], 1),
                   "LAN text that is no address loaded (interface or name server %d)", i + 1);
    }
    return true;
}

const Area<LanConfig> kLan{
    PDU_LAN_CONFIG_PATH,
    lanLoad,
    [](const LanConfig* c) { return lanConfigSave(c) == 0; },
};

// Besides the round trip: the snmpd.conf of whatever loads holds only the
// directives the generator writes, one a line.
bool snmpConfLinesKnown(const std::string& conf)
{
    // Each entry is a line prefix and ends in the separator that follows the keyword. So "com2sec6
    // x" matches "com2sec6 " but not "com2sec ", because its eighth character is '6', not a space.
    static const char* const known[] = {"agentaddress ", "[snmp] mibs :", "dlmod ",  "engineIDType ",
                                        "com2sec ",      "com2sec6 ",     "group ",  "view pduAll ",
                                        "access ",       "createUser ",   "rwuser ", "trapsess "};
    size_t at = 0;
    while (at < conf.size()) {
        size_t end = conf.find('\n', at);
        // Every line, the last included, must end in '\n', so text with a trailing unterminated
        // line fails. Empty text passes.
        if (end == std::string::npos) return false;
        const std::string line = conf.substr(at, end - at);
        // Empty lines are allowed between directives.
        bool ok = line.empty();
        for (const char* k : known) ok = ok || line.rfind(k, 0) == 0;
        if (!ok) return false;
        at = end + 1;
    }
    return true;
}

const Area<SnmpConfig> kSnmp{
    PDU_SNMP_CONFIG_PATH,
    [](SnmpConfig* c) {
        // The snmpd.conf check runs inside the loader, so it applies to both the input's record
        // and the one reloaded from the saved text.
        if (snmpConfigLoad(c) != 0) return false;
        std::string conf;
        FUZZ_CHECK(snmpConfigText(c, false, &conf), "a loaded record makes no snmpd.conf");
        FUZZ_CHECK(snmpConfLinesKnown(conf), "snmpd.conf holds a line the generator does not write: %s", conf.c_str());
        return true;
    },
    [](const SnmpConfig* c) { return snmpConfigSave(c) == 0; },
};

const Area<ModbusServerSettings> kModbusTcp{
    PDU_MODBUS_SERVER_CONFIG_PATH,
    [](ModbusServerSettings* c) { return modbusServerSettingsLoad(c) == 0; },
    [](const ModbusServerSettings* c) { return modbusServerSettingsSave(c) == 0; },
};

const Area<ModelSettings> kModelParams{
    PDU_MODEL_PARAMS_PATH,
    [](ModelSettings* c) { return modelSettingsLoad(c) == 0; },
    [](const ModelSettings* c) { return modelSettingsSave(c) == 0; },
};

const Area<EmeterCalibration> kEmeterCalibration{
    EMETER_CALIBRATION_PATH,
    [](EmeterCalibration* c) { return emeterCalibrationSettingsLoad(c) == 0; },
    [](const EmeterCalibration* c) { return emeterCalibrationSettingsSave(c) == 0; },
};

const Area<TftpConfig> kTftp{
    PDU_TFTP_SETTINGS_PATH,
    [](TftpConfig* c) { return tftpConfigLoad(c) == 0; },
    [](const TftpConfig* c) { return tftpConfigSave(c) == 0; },
};

const Area<SmtpConfig> kSmtp{
    PDU_SMTP_SETTINGS_PATH,
    [](SmtpConfig* c) { return smtpConfigLoad(c) == 0; },
    [](const SmtpConfig* c) { return smtpConfigSave(c) == 0; },
};

const Area<ScriptsConfig> kScripts{
    PDU_SCRIPTS_SETTINGS_PATH,
    [](ScriptsConfig* c) { return scriptsConfigLoad(c) == 0; },
    [](const ScriptsConfig* c) { return scriptsConfigSave(c) == 0; },
};

const Area<AcsConfig> kAcs{
    PDU_ACS_SETTINGS_PATH,
    [](AcsConfig* c) { return acsConfigLoad(c) == 0; },
    // The store may refuse what a loaded file holds (names used twice, a
    // device of two doors, shared cards or PINs): it then writes nothing.
    [](const AcsConfig* c) {
        // When the store refuses with one of these codes, the file still holds the input. The
        // second load then rereads the input itself, and it must give the same record.
        const int rc = acsConfigSave(c);
        return rc == 0 || rc == kAcsSaveBadName || rc == kAcsSaveDeviceInUse || rc == kAcsSaveNotUnique;
    },
};

const Area<InfoConfig> kInfo{
    PDU_INFO_SETTINGS_PATH,
    [](InfoConfig* c) { return infoConfigLoad(c) == 0; },
    [](const InfoConfig* c) { return infoConfigSave(c) == 0; },
};

const Area<GuardConfig> kGuard{
    PDU_GUARD_CONFIG_PATH,
    [](GuardConfig* c) { return guardConfigLoad(c) == 0; },
    [](const GuardConfig* c) {
        // guardd refuses a file of more than 100 bytes: the saver never writes one.
        if (guardConfigSave(c) != 0) return false;
        // The saved text is read back right after a successful save and measured against
        // kGuardConfigMaxBytes.
        FUZZ_CHECK(fuzz::readFile(PDU_GUARD_CONFIG_PATH).size() <= (size_t)kGuardConfigMaxBytes, "guard.json too long");
        return true;
    },
};

const Area<PingwdgConfig> kPingwdg{
    PDU_PINGWDG_CONFIG_PATH,
    [](PingwdgConfig* c) { return pingwdgConfigLoad(c) == 0; },
    [](const PingwdgConfig* c) { return pingwdgConfigSave(c) == 0; },
};

const Area<DisplaySettings> kDisplay{
    PDU_DISPLAY_SETTINGS_PATH,
    [](DisplaySettings* c) { return displayConfigLoad(c) == 0; },
    [](const DisplaySettings* c) { return displayConfigSave(c) == 0; },
};

const Area<InternalAtsSettingsRecord> kInternalAts{
    PDU_INTERNAL_ATS_CONFIG_PATH,
    [](InternalAtsSettingsRecord* c) { return internalAtsConfigLoad(c) == 0; },
    [](const InternalAtsSettingsRecord* c) { return internalAtsConfigSave(c) == 0; },
};

const Area<UsbCamerasConfig> kUsbCameras{
    PDU_USB_CAMERAS_SETTINGS_PATH,
    [](UsbCamerasConfig* c) { return usbCamerasConfigLoad(c) == 0; },
    [](const UsbCamerasConfig* c) { return usbCamerasConfigSave(c) == 0; },
};

// The record is the bare int8_t of hours, so sameBytes compares that single byte.
const Area<int8_t> kTimezone{
    PDU_TIMEZONE_PATH,
    [](int8_t* hours) { return tzGet(hours) == 0; },
    [](const int8_t* hours) { return tzSet(*hours) == 0; },
};

// The supervisor's service list: parsed, never written back.
void serviceList(const uint8_t* data, size_t size)
{
    // The parse is bounded by size, so the input needs no terminator and is not cut at a NUL.
    cJSON* root = cJSON_ParseWithLength(reinterpret_cast<const char*>(data), size);
    sup::ServiceList list;
    std::vector<std::string> problems;
    // Modules and the restart delay are checked only when the list is accepted. Problems gathered
    // along the way are not inspected.
    if (sup::parseServiceList(root, list, problems)) {
        for (const auto& m : list.modules) {
            FUZZ_CHECK(!sup::baseName(m.name).empty(), "module without a name kept");
            FUZZ_CHECK(m.hb >= 0 && m.warmup >= 0, "negative time kept for %s", m.name.c_str());
        }
        FUZZ_CHECK(list.restartDelay >= 0, "negative restart delay kept");
    }
    cJSON_Delete(root);
}

// name is what pduFuzzSettingsArea is matched against, and run takes the raw input.
struct Entry {
    const char* name;
    void (*run)(const uint8_t* data, size_t size);
};

// The area is bound as a reference template argument, which turns each area into a plain function
// fitting Entry::run, a pointer that carries no state.
template <typename Rec, const Area<Rec>& A>
void runArea(const uint8_t* data, size_t size)
{
    roundTrip(A, data, size);
}

// Each harness selects one row by its name. The names must stay unique, because the lookup does
// not stop at the first match.
const Entry kEntries[] = {
    {"http_https", runArea<HttpHttpsConfig, kHttp>},
    {"radius", runArea<RadiusConfig, kRadius>},
    {"users", runArea<UsersConfig, kUsers>},
    {"calibration", runArea<PduCalibrationConfig, kCalibration>},
    {"cpdu_calibration", runArea<PduCalibrationConfig, kCpduCalibration>},
    {"banks", runArea<BanksSettingsRecord, kBanks>},
    {"energy", runArea<AccEnergyRecord, kEnergy>},
    {"cpdu_bus", runArea<CpduBusConfig, kCpduBus>},
    {"sock_conf", runArea<CpdusConfig, kCpdus>},
    {"factory_sockets", runArea<CpduConfig, kFactorySockets>},
    {"serial", runArea<SerialConfig, kSerial>},
    {"led_levels", runArea<LedLevelsConfig, kLedLevels>},
    {"lan", runArea<LanConfig, kLan>},
    {"snmp", runArea<SnmpConfig, kSnmp>},
    {"modbus_tcp", runArea<ModbusServerSettings, kModbusTcp>},
    {"model_params", runArea<ModelSettings, kModelParams>},
    {"emeter_calibration", runArea<EmeterCalibration, kEmeterCalibration>},
    {"tftp", runArea<TftpConfig, kTftp>},
    {"info", runArea<InfoConfig, kInfo>},
    {"smtp", runArea<SmtpConfig, kSmtp>},
    {"scripts", runArea<ScriptsConfig, kScripts>},
    {"acs", runArea<AcsConfig, kAcs>},
    {"display", runArea<DisplaySettings, kDisplay>},
    {"guard", runArea<GuardConfig, kGuard>},
    {"pingwdg", runArea<PingwdgConfig, kPingwdg>},
    {"usb_cameras", runArea<UsbCamerasConfig, kUsbCameras>},
    {"timezone", runArea<int8_t, kTimezone>},
    {"internal_ats", runArea<InternalAtsSettingsRecord, kInternalAts>},
    {"service_list", serviceList},
};

// This is set once in LLVMFuzzerInitialize and read on every input.
const Entry* gEntry = nullptr;

}  // namespace

extern const char* const pduFuzzSettingsArea;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The loop does not break, so if two rows shared a name the later one would win.
    for (const Entry& e : kEntries)
        if (std::strcmp(e.name, pduFuzzSettingsArea) == 0) gEntry = &e;
    // An unknown area name stops the harness at start-up rather than failing on every input.
    if (gEntry == nullptr) fuzz::fail("no settings area %s", pduFuzzSettingsArea);
    fuzz::quietSyslog();
    // The settings, state and /tmp/misc directories are made once, so writeFile can create any
    // area's file.
    for (const char* path : {PDU_SETTINGS_DIR "/x", PDU_STATE_DIR "/x", "/tmp/misc/x"}) pdu_make_parents(path);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // gEntry is never null here, because initialization fails when no row matches.
    gEntry->run(data, size);
    return 0;
}
