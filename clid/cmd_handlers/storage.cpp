// storage: the USB sticks and memory cards the storage layer sees, those on
// one port, one device's space, and the clean-up of stale mount points. The
// index shown is the one the export, load and snapshot words take.

#include <cstring>
#include <memory>

#include "cmd_handlers.h"
#include "pdu/storage.h"

namespace {

void storageListPrint(const StorageList& list, char** out)
{
    // The buffer is sized for the heading plus 128 bytes for each row the list can hold; when the
    // allocation fails, *out stays null and nothing is printed.
    OutputBuffer ob;
    *out = outputBufferAlloc(&ob, 256 + 128 * kStorageMaxDevices);
    if (!*out) return;
    outputBufferPrintf(&ob, "Device list:\n\r");
    outputBufferPrintf(
        &ob, "|  \xE2\x84\x96  |                          Name                          |       ID       |\r\n");
    // Rows stop at count or at kStorageMaxDevices, whichever comes first, so a count larger than
    // the array prints only the rows the array holds.
    for (uint32_t i = 0; i < list.count && i < static_cast<uint32_t>(kStorageMaxDevices); ++i) {
        const StorageInfo& d = list.devices[i];
        // Each buffer is one byte longer than its field and starts zeroed, so a name or ID that
        // fills its whole field still ends before it is printed.
        char name[sizeof d.name + 1] = {};
        char id[sizeof d.id + 1] = {};
        std::memcpy(name, d.name, sizeof d.name);
        std::memcpy(id, d.id, sizeof d.id);
        // Numbers are shown from 1: the third device prints as 3, and the volume form reaches it
        // with 3, reading index 2.
        outputBufferPrintf(&ob, "|  %d  | %-54s | %-14s |\n\r", static_cast<int>(i + 1), name, id);
    }
}

struct PortWord {
    const char* word;
    uint32_t port;
};
constexpr PortWord kPorts[] = {
    {"usbc", STORAGE_PORT_USBC}, {"usba1", STORAGE_PORT_USBA1}, {"usba2", STORAGE_PORT_USBA2}, {"sd", STORAGE_PORT_SD}};

}  // namespace

int storageCommand(char** out)
{
    char word[128] = {};
    argNext(word, 127);
    // One list serves every form; the port form fills it with only the devices on that port.
    auto list = std::make_unique<StorageList>();
    if (!word[0]) {
        storageGetAll(list.get());
        storageListPrint(*list, out);
        return CMD_OK;
    }
    if (std::strcmp(word, "port") == 0) {
        char port[128] = {};
        if (!argNext(port, 127)[0]) {
            return CMD_ARG_MISSING;
        }
        // A port word not in kPorts falls through to CMD_UNKNOWN_ARG.
        for (const PortWord& p : kPorts) {
            if (std::strcmp(port, p.word) == 0) {
                storageGetByPort(list.get(), p.port);
                storageListPrint(*list, out);
                return CMD_OK;
            }
        }
        return CMD_UNKNOWN_ARG;
    }
    if (std::strcmp(word, "volume") == 0) {
        char index[128] = {};
        if (!argNext(index, 127)[0]) {
            // Straight to the terminal: the shell's text of the missing argument follows.
            consolePrintf("Provice the device index\n\r");
            return CMD_ARG_MISSING;
        }
        long n = 0;
        // The index must lie between 1 and the current device count; with three devices, 0 or 4 is
        // refused as CMD_BAD_VALUE.
        if (!parseNumberDec(index, 1, storageGetNumber(), &n)) {
            return CMD_BAD_VALUE;
        }
        StorageStats stats{};
        if (const int rc = storageGetStats(static_cast<int>(n - 1), &stats)) {
            *out = outputText("Couldn't get storage stats: %s", storageGetErrorString(rc));
            return CMD_PROCESSING_ERROR;
        }
        // The list is read after the stats so that the heading can carry the name stored at the
        // same index, n - 1.
        storageGetAll(list.get());
        char name[sizeof list->devices[0].name + 1] = {};
        std::memcpy(name, list->devices[n - 1].name, sizeof list->devices[0].name);
        char total[256], free[256], used[256], block[256];
        *out =
            outputText("Device %s volume stats:\n\r    Total space: %s\n\r    Free space: %s\n\r    Used space: %s\n\r"
                       "    Block size: %s\n\r",
                       name, storageFormatVolumeSize(stats.totalBytes, total, sizeof total),
                       storageFormatVolumeSize(stats.freeBytes, free, sizeof free),
                       storageFormatVolumeSize(stats.usedBytes, used, sizeof used),
                       storageFormatVolumeSize(stats.blockSize, block, sizeof block));
        return CMD_OK;
    }
    if (std::strcmp(word, "cleanup") == 0) {
        // The cleanup's own outcome is not inspected; the command reports CMD_OK either way.
        storageCleanupMountPoints();
        return CMD_OK;
    }
    return CMD_UNKNOWN_ARG;
}
