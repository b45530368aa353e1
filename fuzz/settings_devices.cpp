// External-devices settings: "devices.json" and three template files as an
// outside writer (the web pages' uploads, the settings migration, a damaged
// flash) leaves them, then load -> save -> load -> save.
//
// Checks, besides the sanitizers: a failed load leaves the list file as it
// was and the record empty; a loaded list saves (unless two devices share a
// name, which the saver refuses without writing); after that one round the
// files are a fixed point: loading and saving again writes the same texts and
// loads the same record (each template form maps what it cannot hold to a
// value it can, once).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "pdu/devices.h"
#include "pdu/files.h"

namespace {

constexpr int kTemplates = 3;

std::string templatePath(int n) { return std::string(PDU_DEVICES_TEMPLATE_DIR) + "/" + std::to_string(n) + ".json"; }

std::vector<std::string> snapshot(int number)
{
    std::vector<std::string> files{fuzz::readFile(PDU_DEVICES_CONFIG_PATH)};
    for (int n = 1; n <= number; ++n) files.push_back(fuzz::readFile(templatePath(n).c_str()));
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = (fuzz::quietSyslog(), std::filesystem::create_directories(PDU_DEVICES_TEMPLATE_DIR), true);
    (void)once;
    std::filesystem::remove_all(PDU_DEVICES_TEMPLATE_DIR);
    std::filesystem::create_directories(PDU_DEVICES_TEMPLATE_DIR);
    FuzzedDataProvider in(data, size);
    const std::string list = in.ConsumeRandomLengthString(4096);
    fuzz::writeFile(PDU_DEVICES_CONFIG_PATH, list.data(), list.size());
    for (int n = 1; n <= kTemplates; ++n) {
        const std::string t = n == kTemplates ? in.ConsumeRemainingBytesAsString() : in.ConsumeRandomLengthString(2048);
        if (!t.empty()) fuzz::writeFile(templatePath(n).c_str(), t.data(), t.size());
    }

    auto first = std::make_unique<DevicesSettings>();
    if (devicesConfigLoad(first.get()) != 0) {
        FUZZ_CHECK(first->number == 0, "a failed load left %u devices", first->number);
        FUZZ_CHECK(fuzz::readFile(PDU_DEVICES_CONFIG_PATH) == list, "a failed load changed the file");
        return 0;
    }
    FUZZ_CHECK(first->number <= kDevicesMax, "%u devices", first->number);
    for (int i = 0; i < first->number; ++i) {
        const DeviceSettingsRecord& d = first->devices[i];
        FUZZ_CHECK(d.type < DEVICE_TYPE_COUNT || d.type == kDeviceTypeNone, "type %u", d.type);
        FUZZ_CHECK(d.uri != 0 && d.bus <= kSerialBusMax && d.common.eGroup <= PDU_GROUP_ENTRANCE, "device %d head", i);
        FUZZ_CHECK(d.name[20] == '\0' && std::strchr(d.name, ';') == nullptr, "device %d name", i);
    }
    int rc = devicesConfigSave(first.get());
    if (rc == PDU_FILE_NAME_TWICE) {
        FUZZ_CHECK(fuzz::readFile(PDU_DEVICES_CONFIG_PATH) == list, "a refused save wrote the list");
        return 0;
    }
    FUZZ_CHECK(rc == 0, "a loaded list did not save: %d", rc);

    auto second = std::make_unique<DevicesSettings>();
    FUZZ_CHECK(devicesConfigLoad(second.get()) == 0, "the saved list does not load");
    FUZZ_CHECK(second->number == first->number, "%u devices, then %u", first->number, second->number);
    FUZZ_CHECK(devicesConfigSave(second.get()) == 0, "the reloaded list did not save");
    const std::vector<std::string> saved = snapshot(second->number);
    auto third = std::make_unique<DevicesSettings>();
    FUZZ_CHECK(devicesConfigLoad(third.get()) == 0, "the saved list does not load again");
    FUZZ_CHECK(devicesConfigSave(third.get()) == 0, "the list did not save again");
    FUZZ_CHECK(snapshot(third->number) == saved, "saving the saved list wrote other texts");
    FUZZ_CHECK(std::memcmp(second.get(), third.get(), sizeof(DevicesSettings)) == 0, "the reloaded record differs");
    return 0;
}
