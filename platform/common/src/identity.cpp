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

#include <string>

#include "pdu/files.h"

int pduHwRevisionSet(const char* text)
{
    if (!text || !*text || std::strpbrk(text, "\r\n")) {
        return -1;
    }
    pdu_make_parents(PDU_HW_REVISION_PATH);
    const std::string line = std::string(text) + "\n";
    return pduFileReplaceLocked(PDU_HW_REVISION_PATH, line.data(), line.size()) == 0 ? 0 : -1;
}
