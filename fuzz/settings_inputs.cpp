// The inputs settings: the list file and the template files as an outside
// writer leaves them, then load -> save -> load. The input is the list, the
// hit detector's template, and the HTS-1 templates of digital inputs 1 and 2,
// separated by lines "--".
//
// Checks: a failed load changes no file; a record that loaded saves, loads
// again to the same record and saves to the same texts; counts within the
// record, templates kept where they were refused.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "pdu/files.h"
#include "pdu/inputs_settings.h"

namespace {

const std::string kDir = PDU_INPUTS_TEMPLATE_DIR;
const std::string kFiles[4] = {PDU_INPUTS_CONFIG_PATH, kDir + "/ob/1.json", kDir + "/din/1.json", kDir + "/din/2.json"};

std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (parts.size() < 3) {
        size_t at = text.find("\n--\n", start);
        if (at == std::string::npos) break;
        parts.push_back(text.substr(start, at - start));
        start = at + 4;
    }
    parts.push_back(text.substr(start));
    return parts;
}

std::string allFiles()
{
    std::string all;
    for (const std::string& f : kFiles) all += fuzz::readFile(f.c_str()) + '\0';
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quietSyslog();
    pdu_make_parents((kDir + "/ob/x").c_str());
    pdu_make_parents((kDir + "/din/x").c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts = split(std::string(reinterpret_cast<const char*>(data), size));
    for (size_t i = 0; i < 4; ++i) {
        unlink(kFiles[i].c_str());
        if (i < parts.size() && !(i > 0 && parts[i].empty()))
            FUZZ_CHECK(fuzz::writeFile(kFiles[i].c_str(), parts[i].data(), parts[i].size()), "can't write");
    }
    const std::string before = allFiles();
    InputsSettingsRecord first{};
    if (inputsConfigLoad(&first) != 0) {
        FUZZ_CHECK(allFiles() == before, "a failed load changed the files");
        FUZZ_CHECK(first.obNumber <= 1 && first.dinNumber <= kInputsSettingsMaxDin &&
                       first.ainNumber <= kInputsSettingsMaxAin,
                   "defaults out of range");
        return 0;
    }
    FUZZ_CHECK(first.obNumber <= 1 && first.dinNumber <= kInputsSettingsMaxDin &&
                   first.ainNumber <= kInputsSettingsMaxAin,
               "counts past the record");
    for (int i = 0; i < first.ainNumber; ++i)
        FUZZ_CHECK(first.ains[i].common.eGroup <= PDU_GROUP_ENTRANCE, "group out of range kept");
    FUZZ_CHECK(inputsConfigSave(&first) == 0, "the loaded record does not save");
    const std::string saved = allFiles();
    InputsSettingsRecord second{};
    FUZZ_CHECK(inputsConfigLoad(&second) == 0, "the saved files do not load");
    FUZZ_CHECK(std::memcmp(&first, &second, sizeof first) == 0, "load -> save -> load differs");
    FUZZ_CHECK(inputsConfigSave(&second) == 0, "the reloaded record does not save");
    FUZZ_CHECK(allFiles() == saved, "saved twice, two texts");
    return 0;
}
