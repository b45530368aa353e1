// Storage devices (pdu/storage.h): none on this board yet.

#include "pdu/storage.h"

namespace {
constexpr int kStorageNoDevice = 1;
}

int storageGetNumber()
{
    return 0;
}

int storageFileCopy(int, const char*, const char*, int)
{
    return kStorageNoDevice;
}

const char* storageGetErrorString(int code)
{
    return code == kStorageNoDevice ? "No storage device" : "Storage error";
}
