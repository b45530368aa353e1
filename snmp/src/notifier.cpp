// snmpnotify TARGET: the agent module's notifier for one target (1-4) of
// the SNMP settings (notify.h). It reads notification records from its
// standard input (one packet each) and sends each to its target, an inform (SNMPv2c, SNMPv3)
// that waits for its answer or a trap (SNMPv1), until the input ends (the
// module was unloaded or the daemon ended). A receiver that does not answer
// costs this process alone its time; records that waited too long for it are
// dropped.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "enterprise.h"
#include "notify.h"
#include "pdu/files.h"
#include "pdu/relays.h"
#include "pdu/snmp.h"
#include "traps.h"

namespace {

using snmpmod::NotifyRecord;

const oid kSysUpTime[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const oid kSnmpTrapOid[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const oid kColdStart[] = {1, 3, 6, 1, 6, 3, 1, 1, 5, 1};

// Reads one record (one packet); false at the end of the input.
bool readRecord(NotifyRecord* r)
{
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, r, sizeof *r);
        if (n == (ssize_t)sizeof *r) break;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // A packet of another size is no record of ours: passed over.
    }
    r->text[sizeof r->text - 1] = '\0';
    return true;
}

class Target {
public:
    Target(int number, std::vector<std::string> args) : number_(number), args_(std::move(args)) {}
    ~Target() { close(); }

    // Sends one record; false when the receiver did not take it.
    bool send(const NotifyRecord& r)
    {
        if (!open()) return false;
        netsnmp_pdu* pdu = build(r);
        if (!pdu) return true;  // nothing of this version to send
        if (pdu->command == SNMP_MSG_TRAP) {
            if (snmp_send(session_, pdu) == 0) {
                snmp_free_pdu(pdu);
                return failed(errorText(session_).c_str());
            }
            return answered();
        }
        netsnmp_pdu* response = nullptr;
        const int status = snmp_synch_response(session_, pdu, &response);
        std::string why;
        if (status != STAT_SUCCESS)
            why = errorText(session_);
        else if (!response || response->errstat != SNMP_ERR_NOERROR)
            why = std::string("refused: ") + snmp_errstring(response ? (int)response->errstat : SNMP_ERR_GENERR);
        if (response) snmp_free_pdu(response);
        if (!why.empty()) {
            // An SNMPv3 receiver that restarted keeps its engine but counts
            // its boots anew: the next session learns it again.
            close();
            return failed(why.c_str());
        }
        return answered();
    }

private:
    bool open()
    {
        if (session_) return true;
        netsnmp_session base;
        snmp_sess_init(&base);
        std::vector<std::string> words = {"snmpnotify"};
        words.insert(words.end(), args_.begin(), args_.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        optind = 1;
        const int rc = netsnmp_parse_args((int)words.size(), argv.data(), &base, "", nullptr,
                                          NETSNMP_PARSE_ARGS_NOLOGGING | NETSNMP_PARSE_ARGS_NOZERO);
        if (rc < 0) {
            syslog(LOG_ERR, "SNMP notification target %d: unusable settings", number_);
            std::exit(1);  // nothing would ever change that
        }
        version_ = base.version;
        base.timeout = snmpmod::kNotifyTimeoutUs;
        base.retries = snmpmod::kNotifyRetries;
        base.callback = nullptr;
        // SNMPv3: the receiver's engine is asked for here (informs go to it).
        session_ = snmp_open(&base);
        if (!session_) {
            failed(errorText(&base).c_str());
            return false;
        }
        return true;
    }

    static std::string errorText(netsnmp_session* session)
    {
        int liberr = 0, syserr = 0;
        char* text = nullptr;
        snmp_error(session, &liberr, &syserr, &text);
        std::string result = text ? text : "failed";
        std::free(text);
        return result;
    }

    void close()
    {
        if (session_) snmp_close(session_);
        session_ = nullptr;
    }

    netsnmp_pdu* build(const NotifyRecord& r)
    {
        const bool cold = r.id == snmpmod::kNotifyColdStart;
        if (version_ == SNMP_VERSION_1) {
            // SNMPv1 targets get the cold start alone, as a generic trap.
            if (!cold) return nullptr;
            netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP);
            const oid enterprise[] = {1, 3, 6, 1, 4, 1, snmpmod::kEnterpriseNumber};
            pdu->enterprise = snmp_duplicate_objid(enterprise, OID_LENGTH(enterprise));
            pdu->enterprise_length = OID_LENGTH(enterprise);
            pdu->trap_type = SNMP_TRAP_COLDSTART;
            pdu->specific_type = 0;
            pdu->time = r.uptime;
            return pdu;
        }
        netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_INFORM);
        const long uptime = (long)r.uptime;
        snmp_varlist_add_variable(&pdu->variables, kSysUpTime, OID_LENGTH(kSysUpTime), ASN_TIMETICKS, &uptime,
                                  sizeof uptime);
        if (cold) {
            snmp_varlist_add_variable(&pdu->variables, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID,
                                      kColdStart, sizeof kColdStart);
            return pdu;
        }
        const snmpmod::SnmpTrapRecord& record = snmpmod::trapRecord(r.id);
        const std::vector<oid> trapOid(record.trapOid.begin(), record.trapOid.end());
        const std::vector<uint32_t> var = snmpmod::trapVariableOid(r.id, r.index);
        const std::vector<oid> varOid(var.begin(), var.end());
        snmp_varlist_add_variable(&pdu->variables, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OBJECT_ID,
                                  trapOid.data(), trapOid.size() * sizeof(oid));
        const size_t length = strnlen(r.text, sizeof r.text);
        if (varOid.empty())
            snmp_varlist_add_variable(&pdu->variables, kSnmpTrapOid, OID_LENGTH(kSnmpTrapOid), ASN_OCTET_STR, r.text,
                                      length);
        else
            snmp_varlist_add_variable(&pdu->variables, varOid.data(), varOid.size(), ASN_OCTET_STR, r.text, length);
        return pdu;
    }

    // The log tells when a target stops and starts taking notifications, not each one.
    bool failed(const char* why)
    {
        if (!down_) syslog(LOG_WARNING, "SNMP notification target %d: %s, its notifications are dropped", number_, why);
        down_ = true;
        return false;
    }

    bool answered()
    {
        if (down_) syslog(LOG_INFO, "SNMP notification target %d answers again", number_);
        down_ = false;
        return true;
    }

    int number_;
    std::vector<std::string> args_;
    netsnmp_session* session_ = nullptr;
    long version_ = SNMP_VERSION_2c;
    bool down_ = false;
};

}  // namespace

int main(int argc, char** argv)
{
    openlog("snmpnotify", LOG_PID, LOG_DAEMON);
    const int number = argc == 2 ? std::atoi(argv[1]) : 0;
    if (number < 1 || number > kSnmpTrapTargets) {
        syslog(LOG_ERR, "usage: snmpnotify TARGET (1-%d)", kSnmpTrapTargets);
        return 2;
    }
    SnmpConfig config;
    std::vector<std::string> args;
    if (!pduFileLoaded(snmpConfigLoad(&config)) || !snmpTrapTargetArgs(&config, number - 1, &args)) return 0;
    // No configuration files, MIB modules or saved state: everything the
    // session needs comes from the settings.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_PERSIST_STATE, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    setenv("MIBS", "", 1);
    snmp_enable_syslog_ident("snmpnotify", LOG_DAEMON);
    init_snmp("snmpnotify");
    std::memset(config.authPass, 0, sizeof config.authPass);
    std::memset(config.encPass, 0, sizeof config.encPass);
    {
        Target target(number, std::move(args));
        NotifyRecord r{};
        uint32_t dropped = 0;
        while (readRecord(&r)) {
            if (relaysClockMs() - r.queuedMs > snmpmod::kNotifyMaxAgeMs) {
                if (dropped++ == 0)
                    syslog(LOG_WARNING, "SNMP notification target %d: notifications waited too long, dropped", number);
                continue;
            }
            dropped = 0;
            target.send(r);
        }
    }
    snmp_shutdown("snmpnotify");
    return 0;
}
