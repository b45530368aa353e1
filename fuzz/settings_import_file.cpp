// One settings file of an archive as an import judges it: the first byte
// picks the file (a group file or a script), the rest is its text. The check
// runs the area's own loader and save in a preview and compares what the save
// would write with the text (platform/common/src/settings_archive.cpp).
//
// Checks, besides the sanitizers: a refusal gives a reason that names the
// file and holds no byte a log line could be steered with (the reason goes to
// the log as it stands); the same text is judged the same way twice (the
// preview leaves nothing behind); nothing reaches the settings folder.
#include <dirent.h>

#include <string>

#include "fuzz_util.h"
#include "pdu/archive.h"

namespace {

const char* const kNames[] = {
    "pdu/info.json",        "pdu/display.json",      "pdu/http_https.json", "pdu/radius.json",
    "pdu/tftp.json",        "pdu/led_levels.json",   "pdu/sntp.json",       "TZ",
    "pdu/devices.json",     "pdu/inputs.json",       "pdu/acs.json",        "pdu/guard.json",
    "pdu/usb_cameras.json", "pdu/sock_conf.json",    "pdu/banks.json",      "pdu/cpdu_bus.json",
    "pdu/phc.json",         "pdu/internal_ats.json", "pdu/lan.json",        "pdu/snmp.json",
    "pdu/syslog.json",      "pdu/smtp.json",         "pdu/modbus_tcp.json", "pdu/telnet.json",
    "pdu/pingwdg.json",     "pdu/scripts.json",      "pdu/serial.json",     "pdu/users.json",
    "scripts/x.py",
};

int entries(const char* dir)
{
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::quietSyslog();
    if (size == 0) return 0;
    const std::string name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int before = entries("/home/system/settings/pdu");
    std::string why, again;
    const bool taken = settingsArchiveFileAccepted(name, text, &why);
    FUZZ_CHECK(taken == settingsArchiveFileAccepted(name, text, &again), "judged two ways: %s", name.c_str());
    FUZZ_CHECK(entries("/home/system/settings/pdu") == before, "the check wrote a file for %s", name.c_str());
    if (!taken) {
        FUZZ_CHECK(!why.empty() && why == again, "a refusal without its reason: %s", name.c_str());
        FUZZ_CHECK(why.find(name) != std::string::npos || why.find("script") != std::string::npos,
                   "a reason that names another file: %s", why.c_str());
        for (unsigned char c : why) {
            FUZZ_CHECK(c >= 0x20 && c < 0x7f, "a control byte in the reason: %s", why.c_str());
        }
    }
    return 0;
}
