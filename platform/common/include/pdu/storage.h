// USB and memory-card storage devices. The board has none yet: the count is
// 0 and every copy fails with "No storage device".
#pragma once

#include <cstdint>

int storageGetNumber();
// Copies source to the device (index from 0) under fileName; 0 or an error code.
int storageFileCopy(int index, const char* source, const char* fileName, int overwrite);
const char* storageGetErrorString(int code);
