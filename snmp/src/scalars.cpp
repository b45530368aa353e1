// The scalar objects (scalars.h): one record per object, one handler for all.
#include "scalars.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <string>
#include <unordered_map>
#include <vector>

#include "enterprise.h"
#include "module.h"
#include "pdu/files.h"
#include "pdu/guard.h"
#include "pdu/identity.h"
#include "pdu/info.h"
#include "pdu/labels.h"
#include "pdu/lan.h"
#include "pdu/reboot.h"
#include "pdu/snmp.h"
#include "pdu/trap.h"
#include "pdu/util.h"
#include "rows.h"
#include "set_checks.h"
#include "setters.h"

namespace snmpmod {

namespace {

// The backing store of every scalar. Each record's var points into it. GETs read it, the SET
// action writes it, and updateScalars and slowRefresh refresh it.
ScalarVars gVars;
// Counts updateScalars calls modulo kSlowPeriod. slowRefresh runs when the counter reaches 60: on
// the 60th call after start, then on every 61st.
uint8_t gSlowCounter = 0;
constexpr uint8_t kSlowPeriod = 61;

enum Kind : uint8_t { K_INT, K_STR };

// What a write checks (in the first check phase) and does (in the action phase).
enum Write : uint8_t {
    // Read-only objects are registered with HANDLER_CAN_RONLY and refused by checkScalarSet.
    W_NONE,
    W_NAME,
    W_CONTACT,
    W_LOCATION,
    W_LAN_IP,
    W_LAN_MASK,
    W_LAN_GATE,
    W_SEC_LEVEL,
    W_AUTH,
    W_PRIV,
    W_USERNAME,
    W_AUTH_PASS,
    W_PRIV_PASS,
    W_GUARD,
    W_RESTORE,
    W_REBOOT,
};

// One scalar object. var and size give its storage in gVars: an int32 for K_INT, or a
// NUL-terminated buffer of size bytes for K_STR. reg is set once registration succeeds, and
// deinitScalars unregisters it.
struct ScalarRecord {
    std::vector<oid> oidv;  // full OID without the instance
    const char* name;
    Kind kind;
    void* var;
    size_t size;  // the buffer of a text, 4 for an integer
    Write write;
    netsnmp_handler_registration* reg;
};

// The module's enterprise prefix followed by tail.
std::vector<oid> enterprise(std::initializer_list<oid> tail)
{
    std::vector<oid> v(kObjectsPrefix, kObjectsPrefix + kObjectsPrefixLength);
    v.insert(v.end(), tail);
    return v;
}

// Object n of the MIB-2 system group, 1.3.6.1.2.1.1.n.
std::vector<oid> system(oid n) { return {1, 3, 6, 1, 2, 1, 1, n}; }

// Built once, on the first call. Handlers keep pointers to these records in handler->myvoid, so
// the vector must not grow after initScalars registers them. It is filled completely here, before
// any registration.
std::vector<ScalarRecord>& records()
{
    static std::vector<ScalarRecord> r;
    if (!r.empty()) return r;
    ScalarVars& v = gVars;
    auto add = [&](std::vector<oid> o, const char* name, Kind k, void* var, size_t size, Write w) {
        r.push_back(ScalarRecord{std::move(o), name, k, var, size, w, nullptr});
    };
    add(enterprise({1, 1}), "fwVersion", K_STR, v.fwVersion, sizeof v.fwVersion, W_NONE);
    add(enterprise({1, 2}), "hwRevision", K_STR, v.hwRevision, sizeof v.hwRevision, W_NONE);
    // controllerName and sysName share v.name and the same write, so setting either changes both.
    add(enterprise({1, 3}), "controllerName", K_STR, v.name, sizeof v.name, W_NAME);
    add(enterprise({1, 4}), "hitSensor", K_INT, &v.hitSensor, 4, W_NONE);
    add(enterprise({1, 5}), "internalTemp", K_INT, &v.status, 4, W_NONE);
    add(enterprise({1, 6}), "status", K_INT, &v.status, 4, W_NONE);
    add(enterprise({1, 7}), "_alarm", K_INT, &v.alarm, 4, W_NONE);
    add(enterprise({1, 8}), "currentTime", K_STR, v.currentTime, sizeof v.currentTime, W_NONE);
    add(enterprise({1, 9}), "guard", K_INT, &v.guard, 4, W_GUARD);
    add(enterprise({1, 10}), "restore", K_INT, &v.restore, 4, W_RESTORE);
    add(enterprise({1, 11}), "reboot", K_INT, &v.reboot, 4, W_REBOOT);
    static const char* const kPower[22] = {
        "pduPowerPhaseAVoltage",       "pduPowerPhaseBVoltage",       "pduPowerPhaseCVoltage",
        "pduPowerPhaseACurrent",       "pduPowerPhaseBCurrent",       "pduPowerPhaseCCurrent",
        "pduPowerPhaseAActivePower",   "pduPowerPhaseBActivePower",   "pduPowerPhaseCActivePower",
        "pduPowerPhaseAReactivePower", "pduPowerPhaseBReactivePower", "pduPowerPhaseCReactivePower",
        "pduPowerPhaseAApparentPower", "pduPowerPhaseBApparentPower", "pduPowerPhaseCApparentPower",
        "pduPowerTotalActivePower",    "pduPowerTotalReactivePower",  "pduPowerTotalApparentPower",
        "pduPowerPhaseAActiveEnergy",  "pduPowerPhaseBActiveEnergy",  "pduPowerPhaseCActiveEnergy",
        "pduPowerTotalActiveEnergy"};
    // Object 10.(k + 1) reads v.power[k]. Voltages, currents and the three powers come in threes
    // (A, B, C), then the three totals, the three phase energies and the total energy.
    for (oid k = 0; k < 22; ++k) add(enterprise({10, k + 1}), kPower[k], K_INT, &v.power[k], 4, W_NONE);
    add(enterprise({100, 1, 1}), "lanIp", K_STR, v.lanIp, sizeof v.lanIp, W_LAN_IP);
    add(enterprise({100, 1, 2}), "lanMask", K_STR, v.lanMask, sizeof v.lanMask, W_LAN_MASK);
    add(enterprise({100, 1, 3}), "lanGate", K_STR, v.lanGate, sizeof v.lanGate, W_LAN_GATE);
    add(enterprise({100, 2, 1}), "securityLevel", K_INT, &v.secLvl, 4, W_SEC_LEVEL);
    add(enterprise({100, 2, 2}), "username", K_STR, v.username, sizeof v.username, W_USERNAME);
    add(enterprise({100, 2, 3}), "authorization", K_INT, &v.auth, 4, W_AUTH);
    add(enterprise({100, 2, 4}), "authPass", K_STR, v.authPass, sizeof v.authPass, W_AUTH_PASS);
    add(enterprise({100, 2, 5}), "privacy", K_INT, &v.priv, 4, W_PRIV);
    add(enterprise({100, 2, 6}), "privPass", K_STR, v.privPass, sizeof v.privPass, W_PRIV_PASS);
    static const char* const kAts[9] = {"atsStatus",       "atsActiveLine",    "atsLineAvoltage",
                                        "atsLineBvoltage", "atsLineAfreq",     "atsLineBfreq",
                                        "atsAlarmFlags",   "atsOutputCurrent", "atsOutputActivePower"};
    // Object 30.(k + 1) reads v.ats[k], the order atsScalarsFill fills.
    for (oid k = 0; k < 9; ++k) add(enterprise({30, k + 1}), kAts[k], K_INT, &v.ats[k], 4, W_NONE);
    add(system(1), "sysDescr", K_STR, v.sysDescr, sizeof v.sysDescr, W_NONE);
    add(system(4), "sysContact", K_STR, v.sysContact, sizeof v.sysContact, W_CONTACT);
    add(system(5), "sysName", K_STR, v.name, sizeof v.name, W_NAME);
    add(system(6), "sysLocation", K_STR, v.sysLocation, sizeof v.sysLocation, W_LOCATION);
    return r;
}

// The pass phrases are write-only: a GET returns an empty string.
bool secretRead(const ScalarRecord& r) { return r.write == W_AUTH_PASS || r.write == W_PRIV_PASS; }

// Text limits of the writes (the variable holds one more for its NUL).
size_t textLimit(const ScalarRecord& r) { return r.size - 1; }

// Keeps the exact received length, embedded NULs included, so checkValue can refuse a value
// containing one.
std::string valueText(const netsnmp_variable_list* vb) { return std::string((const char*)vb->val.string, vb->val_len); }

int checkValue(const ScalarRecord& r, const netsnmp_variable_list* vb);

}  // namespace

int scalarCount() { return (int)records().size(); }

// index is a position in records(), and at() throws std::out_of_range on a bad one. Read-only
// objects are refused first; the rest get the same checks as the handler's first check phase.
int checkScalarSet(int index, const netsnmp_variable_list* vb)
{
    const ScalarRecord& r = records().at((size_t)index);
    if (r.write == W_NONE) return SNMP_ERR_NOTWRITABLE;
    return checkValue(r, vb);
}

namespace {

// First check phase: the value's type and the object's own rule.
int checkValue(const ScalarRecord& r, const netsnmp_variable_list* vb)
{
    // Integer objects accept ASN_INTEGER only. The security level takes 0-2, authorization and
    // privacy 0-1, and guard only 1; restore and reboot accept any value.
    if (r.kind == K_INT) {
        if (vb->type != ASN_INTEGER) return SNMP_ERR_WRONGTYPE;
        const long v = *vb->val.integer;
        switch (r.write) {
        case W_SEC_LEVEL: return snmpSetIntegerBoundsCheck(v, 0, 2) ? 0 : SNMP_ERR_BADVALUE;
        case W_AUTH:
        case W_PRIV: return snmpSetIntegerBoundsCheck(v, 0, 1) ? 0 : SNMP_ERR_BADVALUE;
        case W_GUARD: return v == 1 ? 0 : SNMP_ERR_BADVALUE;
        default: return 0;
        }
    }
    if (vb->type != ASN_OCTET_STR) return SNMP_ERR_WRONGTYPE;
    // The limit is the buffer size less one byte for the NUL.
    if (!snmpSetStringLengthCheck(vb->val_len, textLimit(r))) return SNMP_ERR_BADVALUE;
    const std::string text = valueText(vb);
    if (text.find('\0') != std::string::npos) return SNMP_ERR_BADVALUE;
    switch (r.write) {
    case W_LAN_IP:
    case W_LAN_GATE: return networkAddressVerify(text.c_str(), 1) ? 0 : SNMP_ERR_BADVALUE;
    case W_LAN_MASK: return maskStringCheck(text.c_str()) ? 0 : SNMP_ERR_BADVALUE;
    // These go into snmpd.conf: plain printable words only.
    case W_USERNAME: return snmpConfigTextIsSafe(text.c_str()) ? 0 : SNMP_ERR_BADVALUE;
    // snmpd takes no pass phrase under 8 characters (the SNMPv3 user would
    // be left out): refused as the pages and the console refuse it; empty clears.
    case W_AUTH_PASS:
    case W_PRIV_PASS:
        return snmpConfigTextIsSafe(text.c_str()) && (text.empty() || text.size() >= kSnmpPassPhraseMin)
            ? 0
            : SNMP_ERR_BADVALUE;
    case W_NAME:
    case W_CONTACT:
    case W_LOCATION: return pduLabelIsPlain(text) ? 0 : SNMP_ERR_BADVALUE;
    default: return 0;
    }
}

// Integers are narrowed to int32. Texts are copied up to size - 1 bytes and always NUL-terminated.
void store(const ScalarRecord& r, const netsnmp_variable_list* vb)
{
    if (r.kind == K_INT) {
        *(int32_t*)r.var = (int32_t)*vb->val.integer;
        return;
    }
    char* text = (char*)r.var;
    const size_t n = vb->val_len < r.size - 1 ? vb->val_len : r.size - 1;
    std::memcpy(text, vb->val.string, n);
    text[n] = '\0';
}

// Action phase: the write itself. An SNMP error code (0 done).
int act(const ScalarRecord& r)
{
    ScalarVars& v = gVars;
    int rc = 0;
    switch (r.write) {
    case W_NAME: rc = serviceSetControllerName(v.name); break;
    case W_CONTACT: rc = serviceSetControllerOwner(v.sysContact); break;
    case W_LOCATION: rc = serviceSetControllerAddress(v.sysLocation); break;
    case W_LAN_IP: rc = serviceSetLanIp(v.lanIp); break;
    case W_LAN_MASK: rc = serviceSetLanMask(v.lanMask); break;
    case W_LAN_GATE: rc = serviceSetLanGate(v.lanGate); break;
    case W_SEC_LEVEL: rc = serviceSetSecLevel(v.secLvl); break;
    case W_AUTH: rc = serviceSetAuth(v.auth); break;
    case W_PRIV: rc = serviceSetPriv(v.priv); break;
    case W_USERNAME: rc = serviceSetUsername(v.username); break;
    case W_PRIV_PASS: rc = serviceSetPrivPass(v.privPass); break;
    case W_AUTH_PASS: return 0;  // saved at commit
    // The service toggles the guard. The checks allow only the value 1, and reserve2 refuses it
    // while the guard is off and may not be armed.
    case W_GUARD: rc = serviceToggleGuardState(); break;
    // A restore write passes the checks but is refused here with badValue.
    case W_RESTORE: return SNMP_ERR_BADVALUE;
    // store has already put the written value in v.reboot, and a 0 becomes 1 here. updateScalars
    // reboots when it finds 1.
    case W_REBOOT:
        if (v.reboot == 0) v.reboot = 1;
        return 0;
    default: return SNMP_ERR_NOTWRITABLE;
    }
    return rc == 0 ? 0 : SNMP_ERR_GENERR;
}

// Old values of the objects of the SET in progress, for its undo.
std::unordered_map<const ScalarRecord*, std::vector<char>>& undoValues()
{
    // Holds one entry per record of the SET in progress: its variable's bytes from before the
    // action. Commit and free drop the entry. Undo puts back only these bytes and does not call
    // the services again.
    static std::unordered_map<const ScalarRecord*, std::vector<char>> m;
    return m;
}

// Registered once per record, which it finds in handler->myvoid. Errors are attached to each
// request with netsnmp_set_request_error, and the return value is always noError.
int scalarHandler(netsnmp_mib_handler* handler, netsnmp_handler_registration*, netsnmp_agent_request_info* reqinfo,
                  netsnmp_request_info* requests)
{
    ScalarRecord& r = *(ScalarRecord*)handler->myvoid;
    for (netsnmp_request_info* req = requests; req; req = req->next) {
        // Requests already marked processed are skipped.
        if (req->processed) continue;
        netsnmp_variable_list* vb = req->requestvb;
        int error = 0;
        switch (reqinfo->mode) {
        case MODE_GET:
            if (r.kind == K_INT) {
                snmp_set_var_typed_integer(vb, ASN_INTEGER, *(int32_t*)r.var);
            } else {
                // A text is read up to its first NUL or its full size.
                const char* text = secretRead(r) ? "" : (const char*)r.var;
                snmp_set_var_typed_value(vb, ASN_OCTET_STR, text, strnlen(text, r.size));
            }
            break;
        case MODE_SET_RESERVE1: error = checkValue(r, vb); break;
        case MODE_SET_RESERVE2:
            // Arming is refused while the guard service does not allow it.
            if (r.write == W_GUARD && gVars.guard == 0 && pduGuardCheckEnablingAllowed() == 0) error = SNMP_ERR_GENERR;
            break;
        case MODE_SET_ACTION:
            // The old bytes are saved before store overwrites them, so an undo after a failed act
            // can restore them.
            undoValues()[&r] = std::vector<char>((char*)r.var, (char*)r.var + r.size);
            store(r, vb);
            error = act(r);
            break;
        case MODE_SET_UNDO: {
            auto it = undoValues().find(&r);
            if (it != undoValues().end()) std::memcpy(r.var, it->second.data(), r.size);
            break;
        }
        case MODE_SET_COMMIT:
            // The authorization pass phrase goes to its service only at commit. Both pass phrase
            // buffers are zeroed afterwards, whether or not the save succeeded.
            if (r.write == W_AUTH_PASS) {
                if (serviceSetAuthPass(gVars.authPass) != 0) error = SNMP_ERR_COMMITFAILED;
                std::memset(gVars.authPass, 0, sizeof gVars.authPass);
            }
            if (r.write == W_PRIV_PASS) std::memset(gVars.privPass, 0, sizeof gVars.privPass);
            undoValues().erase(&r);
            break;
        case MODE_SET_FREE: undoValues().erase(&r); break;
        default: break;
        }
        if (error) netsnmp_set_request_error(reqinfo, req, error);
    }
    return SNMP_ERR_NOERROR;
}

void copyText(char* field, size_t size, const char* text) { pduCopyField(field, (unsigned)size, text); }

// Refreshes the values taken from files or settings: the clock text, LAN addresses, name, owner,
// address and model, plus the SNMP security settings from c.snmp.
void slowRefresh(const SnmpServiceContext& c)
{
    ScalarVars& v = gVars;
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // %D gives month/day/two-digit year.
    strftime(v.currentTime, sizeof v.currentTime, "%D %H:%M", &local);
    serviceGetLan(v.lanIp, v.lanMask, v.lanGate);
    // Sized to match serviceGetInfo's 111-byte address copy, then copied into sysLocation at that
    // buffer's own size.
    char address[111];
    serviceGetInfo(v.name, address, v.sysContact);
    copyText(v.sysLocation, sizeof v.sysLocation, address);
    v.secLvl = c.snmp.secLvl;
    v.auth = (int32_t)c.snmp.auth;
    v.priv = (int32_t)c.snmp.enc;
    copyText(v.username, sizeof v.username, c.snmp.user);
    serviceGetModel(v.sysDescr);
}

}  // namespace

ScalarVars& scalarVars() { return gVars; }

// Returns 1 when the length fits; otherwise it logs and returns 0.
int snmpSetStringLengthCheck(size_t length, size_t limit)
{
    if (length <= limit) return 1;
    snmp_log(LOG_INFO, "Value is TOO LONG\n");
    return 0;
}

int snmpSetIntegerBoundsCheck(long value, long min, long max)
{
    if (value >= min && value <= max) return 1;
    snmp_log(LOG_INFO, "Value is OUT OF BOUNDS, min: %ld, max: %ld, val: %ld\n", min, max, value);
    return 0;
}

// When the LAN settings do not load, the three buffers keep what they held. Each must take 16
// bytes.
void serviceGetLan(char* ip, char* mask, char* gate)
{
    LanConfig lan;
    if (!pduFileLoaded(lanConfigLoad(&lan))) return;
    copyText(ip, 16, lan.iface[0].ip);
    copyText(mask, 16, lan.iface[0].mask);
    copyText(gate, 16, lan.iface[0].gw);
}

// The callers' buffers must take 21, 111 and 51 bytes.
void serviceGetInfo(char* name, char* address, char* owner)
{
    InfoConfig info;
    infoConfigLoad(&info);  // a missing or unreadable file gives empty texts
    copyText(name, 21, info.name);
    copyText(address, 111, info.address);
    copyText(owner, 51, info.owner);
}

// model keeps its earlier text when the model string cannot be read, and it must take 50 bytes.
void serviceGetModel(char* model)
{
    char text[50] = {};
    if (pduModelStringGet(text, sizeof text) == 0) copyText(model, 50, text);
}

// Starts from a zeroed store and sets fixed values and those read from files, then registers every
// record. hitSensor 99 and the -1 energies hold until updateScalars overwrites them.
void initScalars()
{
    ScalarVars& v = gVars;
    std::memset(&v, 0, sizeof v);
    v.hitSensor = 99;
    // The three phase energies and the total energy (power[18] to power[21]) start at -1, the
    // no-reading value.
    for (int k = 18; k < 22; ++k) v.power[k] = -1;
    char text[16] = {};
    if (pduSwVersionGet(text, sizeof text) == 0) copyText(v.fwVersion, sizeof v.fwVersion, text);
    char hw[11] = {};
    if (pduHwRevisionGet(hw, sizeof hw) == 0) copyText(v.hwRevision, sizeof v.hwRevision, hw);
    // The context holds only the SNMP settings, so slowRefresh can run before any report exists.
    SnmpServiceContext fresh{};
    snmpConfigLoad(&fresh.snmp);
    slowRefresh(fresh);

    for (ScalarRecord& r : records()) {
        // Matches 1.3.6.1.2.1.1.n: the daemon's own system objects are unregistered before the
        // module registers its replacements.
        if (r.oidv[6] == 1 && r.oidv.size() == 8 && r.oidv[4] == 2) {
            // The module's system objects replace the daemon's own.
            unregister_mib(r.oidv.data(), r.oidv.size());
        }
        netsnmp_mib_handler* handler = netsnmp_create_handler(r.name, scalarHandler);
        netsnmp_handler_registration* reg = handler
            ? netsnmp_handler_registration_create(r.name, handler, r.oidv.data(), r.oidv.size(),
                                                  r.write == W_NONE ? HANDLER_CAN_RONLY : HANDLER_CAN_RWRITE)
            : nullptr;
        // A record that fails to register is skipped with its reg left null, and the remaining
        // scalars are still registered.
        if (!reg) {
            snmp_log(LOG_ERR, "%s initScalars: netsnmp_create_handler_registration failed for %s\n", TAG, r.name);
            if (handler) netsnmp_handler_free(handler);
            continue;
        }
        handler->myvoid = &r;
        if (netsnmp_register_scalar(reg) != MIB_REGISTERED_OK) {
            snmp_log(LOG_ERR, "%s initScalars: failed to register watched %s\n", TAG, r.name);
            continue;
        }
        r.reg = reg;
    }
}

// Only records holding a registration are unregistered, and reg is cleared on each.
void deinitScalars()
{
    for (ScalarRecord& r : records()) {
        if (r.reg) netsnmp_unregister_handler(r.reg);
        r.reg = nullptr;
    }
}

// Takes each fresh service context. A pending reboot (reboot set to 1 by a SET) first sends the
// reboot trap and the reboot request, then clears the flag.
void updateScalars(const SnmpServiceContext& c)
{
    ScalarVars& v = gVars;
    if (v.reboot == 1) {
        pduTrapQueueClientSend(TRAP_REBOOT, 0, "%s", trapToText(TRAP_REBOOT));
        systemRebootRequest();
        v.reboot = 0;
    }
    v.hitSensor = c.inputs.onboards[0].hitDetected;
    v.status = (int32_t)c.guard.status;
    v.alarm = c.guard.alarmIsOn;
    v.guard = c.guard.guardIsOn;
    if (c.relays.num != 0) {
        const RelaysReportPdu& p = c.relays.pdu[0];
        // Any phase count other than 2 or 3 fills phase A alone.
        const int phases = p.phaseNum == 2 || p.phaseNum == 3 ? p.phaseNum : 1;
        for (int k = 0; k < phases; ++k) {
            const RelaysReportPhase& ph = p.phases[k];
            // A phase or totals without a measurement (their meter is lost):
            // -1, the value of every unmeasured reading.
            const bool valid = ph.measureIsValid != 0 || k >= p.phaseNum;
            // Phase k fills slots k, 3 + k, 6 + k, 9 + k, 12 + k and 18 + k, so phase B's current
            // lands in power[4].
            v.power[k] = valid ? scaledRound(ph.voltage, 100) : -1;
            v.power[3 + k] = valid ? scaledRound(ph.current, 100) : -1;
            v.power[6 + k] = valid ? scaledRound(ph.power, 10) : -1;
            v.power[9 + k] = valid ? scaledRound(ph.reactivePower, 10) : -1;
            v.power[12 + k] = valid ? scaledRound(ph.apparentPower, 10) : -1;
            v.power[18 + k] = energyTenths(ph.energyIsValid, ph.activeEnergy);
        }
        // The totals follow their own loss flag, not the phases'.
        const bool totals = !p.totalPowerIsLost;
        v.power[15] = totals ? scaledRound(p.pTotal, 10) : -1;
        v.power[16] = totals ? scaledRound(p.totalReactivePower, 10) : -1;
        v.power[17] = totals ? scaledRound(p.totalApparentPower, 10) : -1;
        v.power[21] = energyTenths(p.energyIsValid, p.totalActiveEnergy);
        // The ATS scalars are refreshed only for a unit that has one; otherwise they keep their
        // values.
        if (p.hasInternalAts) atsScalarsFill(p.internalAts, v.ats);
    }
    gSlowCounter = (uint8_t)((gSlowCounter + 1) % kSlowPeriod);
    if (gSlowCounter == kSlowPeriod - 1) slowRefresh(c);
}

}  // namespace snmpmod
