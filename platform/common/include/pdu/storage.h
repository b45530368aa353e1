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
