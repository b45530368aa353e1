// Factory outlet layouts the console downloads by TFTP (`config sockets`):
// the text made into a unit's record, which goes to the exchange file for
// relayd and is read back from it.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "pdu/cpdus.h"
#include "pdu/files.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietSyslog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t unit = data[0] % 6;  // 5 is out of range
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    static CpdusConfig record;
    std::memset(&record, 0xA5, sizeof record);
    const int rc = cpduFactoryConfigMake(text.c_str(), &record, unit);
    if (unit >= kRelaysMaxUnits) {
        FUZZ_CHECK(rc != 0, "unit %u taken", unit);
        return 0;
    }
    if (rc != 0) return 0;
    FUZZ_CHECK(record.cpduNum == unit, "cpduNum %u for unit %u", record.cpduNum, unit);
    const CpduConfig& u = unit == 0 ? record.pdu : record.cpdu[unit - 1];
    FUZZ_CHECK(u.mduNum > 0 && u.mduNum <= kCpduMaxModules, "%u modules", u.mduNum);
    for (int m = 0; m < u.mduNum; ++m) FUZZ_CHECK(u.mdu[m].loadNum <= kMduMaxLoads, "%u loads", u.mdu[m].loadNum);
    FUZZ_CHECK(std::memchr(u.name, '\0', sizeof u.name) && std::memchr(u.model, '\0', sizeof u.model),
               "texts not terminated");

    FUZZ_CHECK(cpduFactoryConfigSaveToFile(&record, PDU_CPDU_EXCHANGE_PATH) == 0, "exchange file not written");
    static CpdusConfig back;
    FUZZ_CHECK(cpduFactoryConfigLoadFromFile(PDU_CPDU_EXCHANGE_PATH, &back) == 0, "exchange file not read back");
    const CpduConfig& v = unit == 0 ? back.pdu : back.cpdu[unit - 1];
    FUZZ_CHECK(back.cpduNum == unit && v.mduNum == u.mduNum, "unit changed on its way through the file");
    return 0;
}
