// Identity texts (pdu/identity.h).

#include "pdu/identity.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "pdu/files.h"
#include "pdu/model.h"

namespace {

// Reads at most capacity - 1 characters of the first line and cuts it at the first CR or LF.
// Returns 0 on success. On bad arguments, an open failure or an empty file it returns -1 and
// leaves buffer empty.
int firstLine(const char* path, char* buffer, size_t capacity)
{
    if (!buffer || capacity == 0) {
        return -1;
    }
    buffer[0] = '\0';
    // Through the file layer: a FIFO or a link at the name is never read.
    const int fd = pduOpenRead(path);
    // If fdopen fails, the descriptor must be closed here. Once the FILE exists, fclose closes
    // both.
    FILE* f = fd < 0 ? nullptr : fdopen(fd, "r");
    if (!f) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    const bool ok = std::fgets(buffer, static_cast<int>(capacity), f) != nullptr;
    std::fclose(f);
    if (!ok) {
        buffer[0] = '\0';
        return -1;
    }
    // "ABC\r\n" becomes "ABC". A line longer than the buffer is cut short without an error.
    buffer[std::strcspn(buffer, "\r\n")] = '\0';
    return 0;
}

}  // namespace

int pduSerialNumberGet(char* buffer, size_t capacity) { return firstLine(PDU_SERIAL_NUMBER_PATH, buffer, capacity); }

int pduHwRevisionGet(char* buffer, size_t capacity) { return firstLine(PDU_HW_REVISION_PATH, buffer, capacity); }

int pduEth0MacAddressGet(char* buffer, size_t capacity) { return firstLine(PDU_ETH0_MAC_PATH, buffer, capacity); }

int pduEth1MacAddressGet(char* buffer, size_t capacity) { return firstLine(PDU_ETH1_MAC_PATH, buffer, capacity); }

#include <string>

#include "pdu/files.h"

int pduHwRevisionSet(const char* text)
{
    // Rejects null, empty text, or text holding a line break, because the file is read back as a
    // single line.
    if (!text || !*text || std::strpbrk(text, "\r\n")) {
        return -1;
    }
    pdu_make_parents(PDU_HW_REVISION_PATH);
    const std::string line = std::string(text) + "\n";
    return pduFileReplaceLocked(PDU_HW_REVISION_PATH, line.data(), line.size()) == 0 ? 0 : -1;
}

int getCpuid(unsigned char id[16])
{
    char text[64];
    // Expects exactly 32 characters, two per byte of the 16-byte id.
    if (!id || firstLine(PDU_CPUID_PATH, text, sizeof text) != 0 || std::strlen(text) != 32) {
        return -1;
    }
    for (int i = 0; i < 16; ++i) {
        unsigned value = 0;
        // The isxdigit checks are needed because %2x also accepts a leading space or sign. For
        // example, " 1" would scan as 1.
        if (std::sscanf(text + 2 * i, "%2x", &value) != 1 || !std::isxdigit(static_cast<unsigned char>(text[2 * i])) ||
            !std::isxdigit(static_cast<unsigned char>(text[2 * i + 1]))) {
            return -1;
        }
        id[i] = static_cast<unsigned char>(value);
    }
    return 0;
}

int updateModel(const char* model, int save)
{
    ModelSettings settings{};
    // modelParse validates the text even when save is 0, so save = 0 only checks it.
    if (!model || !*model || std::strchr(model, '\n') || modelParse(model, &settings) != 0) {
        return -1;
    }
    if (!save) {
        return 0;
    }
    const std::string line = std::string(model) + "\n";
    // The text file is written only after modelSettingsSave succeeds. A failure in either step
    // returns -125.
    if (modelSettingsSave(&settings) != 0 || pduFileReplaceLocked(PDU_MODEL_TEXT_PATH, line.data(), line.size()) != 0) {
        return -125;
    }
    return 0;
}
