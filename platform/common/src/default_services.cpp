// The default service list and the boot console (pdu/default_services.h).

#include "pdu/default_services.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "pdu/bootenv.h"
#include "pdu/files.h"
#include "pdu/paths.h"

namespace {

// The "hb" value of the snmpd entry; every other module takes its own from kModules.
constexpr int kSnmpdHeartbeatS = 30;
// Already a quoted JSON string, so buildText pastes it as the value of "config" without adding
// quotes of its own.
constexpr const char* kSnmpdConfig = "\"-f -C -c /home/system/settings/snmpd.conf -Ls0 0.0.0.0\"";
// A complete JSON object, placed inside the snmpd entry's "env" array.
constexpr const char* kSnmpdEnv = "{\"key\":\"SNMP_PERSISTENT_FILE\",\"val\":\"/dev/null\"}";
// setDefaultServices writes this one value to both boot console variables.
constexpr const char* kBootConsole = "tty0,115200";

// One module entry: warmup 0 leaves the "warmup" key out of that entry.
struct Module {
    const char* name;
    int hb;
    int warmup;  // 0: none
};
// After snmpd, in start order.
constexpr Module kModules[] = {
    {"inputd", 30, 5},    {"pingwatchd", 15, 0}, {"relayd", 20, 20}, {"extdevd", 30, 0}, {"guardd", 5, 0},
    {"shiftregd", 15, 0}, {"webd", 10, 10},      {"ledd", 15, 0},    {"maild", 120, 0},
};

std::string buildText()
{
    // The text is built by hand: the dispatcher object, then the snmpd entry, then each kModules
    // entry in array order, one per line.
    std::string text = "{\"config\":{\"dispatcher\":{\"proc_rst_s\":5},\"modules\":[\n";
    char line[256];
    std::snprintf(line, sizeof line,
                  "{\"name\":\"/usr/sbin/snmpd\",\"enabled\":true,\"hb\":%d,\"config\":%s,\"env\":[%s]},\n",
                  kSnmpdHeartbeatS, kSnmpdConfig, kSnmpdEnv);
    text += line;
    const size_t count = sizeof kModules / sizeof kModules[0];
    for (size_t i = 0; i < count; ++i) {
        const Module& m = kModules[i];
        // Stays empty for a zero warmup: relayd gets ,"warmup":20 while extdevd gets nothing.
        char warmup[24] = "";
        if (m.warmup) {
            std::snprintf(warmup, sizeof warmup, ",\"warmup\":%d", m.warmup);
        }
        std::snprintf(line, sizeof line, "{\"name\":\"%s\",\"enabled\":true,\"hb\":%d%s,\"config\":{}}%s\n", m.name,
                      m.hb, warmup, i + 1 < count ? "," : "");
        text += line;
    }
    text += "]}}";
    return text;
}

}  // namespace

const char* defaultServicesText()
{
    // Built once on the first call and kept for the life of the process, so the returned pointer
    // stays valid.
    static const std::string text = buildText();
    return text.c_str();
}

int setDefaultServices()
{
    const char* text = defaultServicesText();
    // The list file's parent directories are created before the file is replaced.
    pdu_make_parents(PDU_SERVICE_LIST);
    int rc = 0;
    // A write failure is logged and the boot console is still set; either failure gives
    // PDU_FILE_IO_ERROR.
    if (pduFileReplaceLocked(PDU_SERVICE_LIST, text, std::strlen(text), false) != 0) {
        syslog(LOG_ERR, "File %s write error: %s", PDU_SERVICE_LIST, strerror(errno));
        rc = PDU_FILE_IO_ERROR;
    }
    const BootEnvVar console[] = {{"console_off", kBootConsole}, {"console", kBootConsole}};
    if (bootEnvSetMany(console, 2) != BOOTENV_OK) {
        syslog(LOG_ERR, "Can't set the boot console to %s", kBootConsole);
        rc = PDU_FILE_IO_ERROR;
    }
    // The filesystem is synced after both steps, whether or not they succeeded.
    pdu_sync_fs();
    return rc;
}
