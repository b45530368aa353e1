// A transfer switch's answers as libtransfer's read callbacks get them (byte
// count, then the registers), and raw-frame answers as the judge sees them.
// Checks: decoded settings lie in their ranges, a settings block decoded and
// encoded again asks for no write where the switch already holds a value the
// library writes itself, version texts are terminated.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "rawframe.h"
#include "transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const char* versions[] = {"1.6/2.0", "1.7/2.0", "", "x"};
    const char* version = versions[in.ConsumeIntegralInRange<int>(0, 3)];
    std::vector<uint8_t> answer = in.ConsumeRemainingBytes<uint8_t>();
    const uint8_t* a = answer.empty() ? nullptr : answer.data();
    int n = (int)answer.size();

    AtsState state{};
    transfer::stateDecode(a, n, &state);
    transfer::activeLineDecode(a, n, &state);
    FUZZ_CHECK(state.activeLine <= ATS_ACTIVE_LINE_B, "active line %u", state.activeLine);

    AtsConfig config{};
    uint16_t raw[14] = {};
    if (transfer::configDecode(a, n, version, &config, raw)) {
        FUZZ_CHECK(config.qualitySens <= 3 && config.sound <= 3 && config.priorLine <= 3, "setting out of range");
        std::memcpy(config.version, version, std::strlen(version) + 1);
        // What the library would write for the settings it just read.
        for (int i : {0, 11, 12, 13}) {
            uint16_t again = transfer::configEncode(config, i);
            AtsConfig twice = config;
            uint8_t block[1 + 28] = {28};
            for (int k = 0; k < 14; ++k) {
                block[1 + 2 * k] = (uint8_t)(raw[k] >> 8);
                block[2 + 2 * k] = (uint8_t)raw[k];
            }
            block[1 + 2 * i] = (uint8_t)(again >> 8);
            block[2 + 2 * i] = (uint8_t)again;
            uint16_t raw2[14];
            FUZZ_CHECK(transfer::configDecode(block, sizeof block, version, &twice, raw2), "own block refused");
            FUZZ_CHECK(transfer::configEncode(twice, i) == again, "register %d not stable", i);
        }
    }
    char text[16];
    std::memset(text, 'x', sizeof text);
    if (transfer::versionDecode(a, n, text, sizeof text))
        FUZZ_CHECK(std::memchr(text, 0, sizeof text) != nullptr, "version unterminated");
    (void)rawframe::answerGood(a, n);
    return 0;
}
