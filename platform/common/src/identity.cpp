// Identity texts (pdu/identity.h).

#include "pdu/identity.h"

#include <cstdio>
#include <cstring>

namespace {

int firstLine(const char* path, char* buffer, size_t capacity)
{
    if (!buffer || capacity == 0) {
        return -1;
    }
    buffer[0] = '\0';
    FILE* f = std::fopen(path, "re");
    if (!f) {
        return -1;
    }
    const bool ok = std::fgets(buffer, static_cast<int>(capacity), f) != nullptr;
    std::fclose(f);
    if (!ok) {
        buffer[0] = '\0';
        return -1;
    }
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    return 0;
}

}  // namespace

int pduSerialNumberGet(char* buffer, size_t capacity)
{
    return firstLine(PDU_SERIAL_NUMBER_PATH, buffer, capacity);
}

int pduHwRevisionGet(char* buffer, size_t capacity)
{
    return firstLine(PDU_HW_REVISION_PATH, buffer, capacity);
}

int pduEth0MacAddressGet(char* buffer, size_t capacity)
{
    return firstLine(PDU_ETH0_MAC_PATH, buffer, capacity);
}

int pduEth1MacAddressGet(char* buffer, size_t capacity)
{
    return firstLine(PDU_ETH1_MAC_PATH, buffer, capacity);
}
