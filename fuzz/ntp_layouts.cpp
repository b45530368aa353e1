// "sntp.json" in both layouts (before and since 3.6.0), as settings-migrate
// and the time settings read it: parse -> save -> load gives the same
// record, and a file is never taken in both layouts.
#include <cstring>
#include <string>

#include <cJSON.h>

#include "fuzz_util.h"
#include "pdu/files.h"
#include "pdu/ntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The lambda runs once per process, so syslog is quieted and the parent directories of the NTP
    // settings file exist before any input saves it.
    static bool ready = [] {
        fuzz::quietSyslog();
        pdu_make_parents(PDU_NTP_SETTINGS_PATH);
        return true;
    }();
    (void)ready;
    const std::string text(reinterpret_cast<const char*>(data), size);
    // cJSON_Parse reads up to the first NUL of the text, and both layout parsers are handed the
    // same tree.
    cJSON* root = cJSON_Parse(text.c_str());
    NtpConfigOld old, oldAgain;
    NtpConfig config, again;
    const int rcOld = ntpConfigParse_old(root, &old);
    const int rcNew = ntpConfigParse_new(root, &config);
    cJSON_Delete(root);
    if (rcOld == 0) {
        // A NUL within the first 51 bytes means the parsed server name holds at most 50
        // characters.
        FUZZ_CHECK(std::memchr(old.sntp_ip, 0, 51) != nullptr, "server longer than 50");
        FUZZ_CHECK(ntpConfigSave_old(&old) == 0, "old save failed");
        FUZZ_CHECK(ntpConfigLoad_old(&oldAgain) == 0, "old layout does not load back");
        FUZZ_CHECK(oldAgain.timezone == old.timezone && oldAgain.sntp_enable == old.sntp_enable &&
                       std::strcmp(oldAgain.sntp_ip, old.sntp_ip) == 0,
                   "old record changed");
        // The file now holds what the old saver wrote, and the new loader must refuse it.
        FUZZ_CHECK(ntpConfigLoad_new(&again) != 0, "old layout loads as the new one");
    }
    if (rcNew == 0) {
        FUZZ_CHECK(std::memchr(config.address, 0, sizeof config.address) != nullptr, "address not terminated");
        FUZZ_CHECK(ntpConfigSave_new(&config) == 0, "new save failed");
        FUZZ_CHECK(ntpConfigLoad_new(&again) == 0, "new layout does not load back");
        FUZZ_CHECK(again.enable == config.enable && std::strcmp(again.address, config.address) == 0,
                   "new record changed");
        // This time the new saver wrote the file, so here the old loader must refuse it.
        FUZZ_CHECK(ntpConfigLoad_old(&oldAgain) != 0, "new layout loads as the old one");
    }
    return 0;
}
