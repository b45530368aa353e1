// USB and memory-card storage devices. The platform mounts slot n at
// "/run/media/storage<n>"; the devices are the slots whose folder is a mount
// point, and device index i (from 0) is the i-th of them in slot order. A
// folder left behind by a pulled device is a stale mount point (not a
// device) until storageCleanupMountPoints removes it. A device's port, name
// and ID come from the board (libboard's boardStorageInfoGet where it is
// linked in). Files on a device are plain names
// (no '/', no "..", no control character): a device may come from anyone,
// so no link or folder on it leads a write elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#define PDU_STORAGE_MOUNT_FMT "/run/media/storage%d"
constexpr int kStorageMaxDevices = 4;

enum StorageStatus : int {
    STORAGE_OK = 0,
    STORAGE_NO_DEVICE = 1,
    STORAGE_BAD_NAME = 2,
    STORAGE_IO_ERROR = 3,
    STORAGE_EXISTS = 4,
    STORAGE_TOO_BIG = 5,
};

int storageGetNumber();
// Copies source to the device (index from 0) under fileName; 0 or an error code.
int storageFileCopy(int index, const char* source, const char* fileName, int overwrite);
// mode 0: writes length bytes of data as the file (replacing it whole);
// mode 1: reads the file into data (at most length bytes; a longer file is
// an error). 0 or an error code.
int storageFileRW(int index, const char* fileName, void* data, size_t length, int mode);
const char* storageGetErrorString(int code);

// What the storage devices are, for the scripts' storage list.
struct StorageInfo {
    uint32_t index;
    uint8_t present;
    uint8_t pad0[3];
    char path[256];  // the mount folder
    uint64_t totalBytes;
    uint64_t freeBytes;
    uint32_t port;  // StoragePort
    char name[64];
    char id[32];
    uint8_t reserved[860];
};
struct StorageList {
    uint32_t count;
    uint8_t pad0[4];
    StorageInfo devices[kStorageMaxDevices];
};
static_assert(sizeof(StorageInfo) == 1240);
static_assert(offsetof(StorageInfo, path) == 8);
static_assert(offsetof(StorageInfo, totalBytes) == 264);
static_assert(offsetof(StorageInfo, port) == 280);
static_assert(offsetof(StorageInfo, name) == 284);
static_assert(offsetof(StorageInfo, id) == 348);
static_assert(sizeof(StorageList) == 4968);
static_assert(offsetof(StorageList, devices) == 8);

// Fills list (zeroed first) with the devices present. 0.
int storageGetAll(StorageList* list);
// Removes fileName from the device. 0 or an error code.
int storageFileRemove(int index, const char* fileName);
// Copies fileName from the device into the open file out (the caller's own,
// made new, so nothing found at a path is ever written through): 0,
// STORAGE_TOO_BIG when it is larger than maxSize, STORAGE_IO_ERROR also when
// it is not a plain file (a link on the device is not followed).
int storageFileFetch(int index, const char* fileName, int out, size_t maxSize);

// Ports of the board's storage devices.
enum StoragePort : uint32_t {
    STORAGE_PORT_USBC = 1,
    STORAGE_PORT_USBA1 = 2,
    STORAGE_PORT_USBA2 = 4,
    STORAGE_PORT_SD = 5,
};
// Fills list (zeroed first) with the devices on port. 0.
int storageGetByPort(StorageList* list, uint32_t port);

struct StorageStats {
    uint64_t totalBytes;
    uint64_t freeBytes;
    uint64_t usedBytes;
    uint64_t blockSize;
};
static_assert(sizeof(StorageStats) == 32);
// Space of device index (from 0): 0, or STORAGE_NO_DEVICE / STORAGE_IO_ERROR.
int storageGetStats(int index, StorageStats* stats);
// value as text ("512 B", "1.50 KiB", "64.00 MiB", "2.00 GiB") into buffer; buffer.
const char* storageFormatVolumeSize(uint64_t value, char* buffer, size_t size);
// Removes the stale mount points (slot folders that are not mount points and
// are empty). The number removed.
int storageCleanupMountPoints();

// libboard's answer about slot n: 0 with the port, name and ID; -1 when the
// board knows no device there. Declared here so that libcommon can ask it
// where libboard is linked in (a weak reference).
extern "C" int boardStorageInfoGet(int slot, uint32_t* port, char* name, size_t nameSize, char* id, size_t idSize);
