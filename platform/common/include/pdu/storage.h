// USB and memory-card storage devices. Device n (from 0) is the folder where
// the platform mounts it, "/run/media/storage<n>"; the devices are counted
// from 0 up to the first folder missing. Files on a device are plain names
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
    char path[256];              // the mount folder
    uint64_t totalBytes;
    uint64_t freeBytes;
    uint8_t reserved[960];
};
struct StorageList {
    uint32_t count;
    uint8_t pad0[4];
    StorageInfo devices[kStorageMaxDevices];
};
static_assert(sizeof(StorageInfo) == 1240);
static_assert(offsetof(StorageInfo, path) == 8);
static_assert(offsetof(StorageInfo, totalBytes) == 264);
static_assert(sizeof(StorageList) == 4968);
static_assert(offsetof(StorageList, devices) == 8);

// Fills list (zeroed first) with the devices present. 0.
int storageGetAll(StorageList* list);
// Removes fileName from the device. 0 or an error code.
int storageFileRemove(int index, const char* fileName);
// Copies fileName from the device to destination (a new file, mode 0600; an
// existing one is replaced): 0, STORAGE_IO_ERROR also when the file is not a
// plain file or is larger than maxSize.
int storageFileFetch(int index, const char* fileName, const char* destination, size_t maxSize);
