// devicesUpdate: the transfer written down in pdu/devupdate.h.
#include "pdu/devupdate.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "board.h"
#include "pdu/util.h"

// libcommon sits below libboard: the serial lines are libboard's, reached
// when the calling process has it (every service that updates devices does).
extern "C" {
// Weak declarations: where libboard is not linked in, each of these symbols resolves to a null
// address instead of failing the link, so nothing below may call one before boardPresent has seen
// all of them non-null.
SerialBusEntry* serialGetHandler(int line) __attribute__((weak));
int serialConnect(SerialBusEntry* entry) __attribute__((weak));
int serialDisconnect(SerialBusEntry* entry) __attribute__((weak));
int serialTxData(SerialBusEntry* entry, const uint8_t* data, int length) __attribute__((weak));
int serialRxFrame(SerialBusEntry* entry, uint8_t* buffer, int capacity,
                  int (*missing)(const uint8_t* buffer, int length, void* arg), void* arg) __attribute__((weak));
int serialRxSettle(SerialBusEntry* entry) __attribute__((weak));
int serialRxFlush(SerialBusEntry* entry) __attribute__((weak));
uint16_t crc_modbus(const uint8_t* data, int length) __attribute__((weak));
}

namespace {

// Each exchange makes at most this many attempts; a failed serialConnect uses up an attempt just
// as a bad answer does.
constexpr int kTries = 3;

// Reads a little-endian 32-bit value: bytes 01 02 03 04 give 0x04030201.
uint32_t le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// True only if every weak serial and CRC symbol resolved; devicesUpdate checks this once before
// anything here calls them.
bool boardPresent()
{
    return serialGetHandler && serialConnect && serialDisconnect && serialTxData && serialRxFrame && serialRxFlush &&
        serialRxSettle && crc_modbus;
}

// A normal answer to each request here (a write: address, function,
// register and count or value, CRC) and an exception answer.
constexpr int kWriteAnswerBytes = 8;
// An exception answer is address, function with bit 0x80 set, exception code and two CRC bytes.
constexpr int kExceptionAnswerBytes = 5;

// Bytes the answer still lacks: read as the Modbus master reads an answer of
// known length, whole however the line hands it on, not cut at a pause
// between its pieces.
int answerMissing(const uint8_t* buffer, int length, void* request)
{
    // The request is the frame exchange is sending, handed in as the callback argument; its bytes
    // 0 and 1 are the device address and function code.
    const auto* req = static_cast<const uint8_t*>(request);
    // With function 16 sent to address 3, an answer starting 03 90 is an exception and is complete
    // at 5 bytes; anything else, including fewer than 2 bytes so far, is expected to reach 8.
    const int whole =
        length >= 2 && buffer[0] == req[0] && buffer[1] == (req[1] | 0x80) ? kExceptionAnswerBytes : kWriteAnswerBytes;
    // For example, 3 bytes of a normal answer so far leaves 5 to read; 0 tells the reader the
    // answer is whole.
    return length >= whole ? 0 : whole - length;
}

// One frame (CRC appended) to a device, up to kTries until a good answer.
bool exchange(int line, std::vector<uint8_t> frame)
{
    // With no handler for the line, the frame is never sent and no attempt is counted.
    SerialBusEntry* entry = serialGetHandler(line);
    if (entry == nullptr) return false;
    // The CRC goes on low byte first, so a CRC taken over a whole answer including its own two CRC
    // bytes comes out 0, which is the check made on the answer below.
    uint16_t crc = crc_modbus(frame.data(), (int)frame.size());
    frame.push_back((uint8_t)crc);
    frame.push_back((uint8_t)(crc >> 8));
    for (int t = 0; t < kTries; ++t) {
        if (serialConnect(entry) != 0) continue;
        // Bytes already waiting on the line are dropped before sending, so they cannot be read as
        // this request's answer.
        serialRxFlush(entry);
        uint8_t answer[256];
        int n = 0;
        if (serialTxData(entry, frame.data(), (int)frame.size()) == (int)frame.size())
            n = serialRxFrame(entry, answer, sizeof answer, answerMissing, frame.data());
        // Good only at exactly 8 bytes with a valid CRC and the request's address and function
        // echoed; a 5-byte exception answer is therefore a failed attempt and the frame is sent
        // again.
        const bool good =
            n == kWriteAnswerBytes && crc_modbus(answer, n) == 0 && answer[0] == frame[0] && answer[1] == frame[1];
        // What is left of a damaged answer, or a late one, must not pass for
        // the next answer.
        if (!good) serialRxSettle(entry);
        // The line is released after every attempt, whatever its outcome.
        serialDisconnect(entry);
        if (good) return true;
    }
    return false;
}

// Builds a Modbus function 16 frame without CRC: address, 16, start register, register count (both
// big-endian), byte count, then each word high byte first; two words at register 0x0100 for
// address 1 start 01 10 01 00 00 02 04.
std::vector<uint8_t> writeRegisters(uint8_t address, uint16_t reg, const std::vector<uint16_t>& words)
{
    std::vector<uint8_t> f = {address,
                              16,
                              (uint8_t)(reg >> 8),
                              (uint8_t)reg,
                              (uint8_t)(words.size() >> 8),
                              (uint8_t)words.size(),
                              (uint8_t)(2 * words.size())};
    for (uint16_t w : words) {
        f.push_back((uint8_t)(w >> 8));
        f.push_back((uint8_t)w);
    }
    return f;
}

// A candidate firmware file: its path and the header parsed from it; the body is read separately,
// only for the image finally chosen.
struct Image {
    std::string path;
    DeviceImageHeader header{};
};

// Reads the whole file and parses its header against the file's real size; the body is copied and
// its byte sum checked only when body is non-null, so a header-only read accepts a file whose body
// is damaged.
bool readImage(const std::string& path, DeviceImageHeader* header, std::vector<uint8_t>* body)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The buffer length is passed as both size and file size, so a file shorter than the header,
    // or one whose declared length runs past its end, is rejected here.
    if (!deviceImageHeaderParse(data.data(), data.size(), data.size(), header)) return false;
    if (body != nullptr) {
        // The header parse has already required length to fit in the bytes after the header, so
        // this range stays within data.
        body->assign(data.begin() + kDeviceImageHeaderSize, data.begin() + kDeviceImageHeaderSize + header->length);
        // The sum is a plain byte sum that wraps at 32 bits: body bytes 01 02 FF give 258.
        uint32_t sum = 0;
        for (uint8_t b : *body) sum += b;
        if (sum != header->sum) return false;
    }
    return true;
}

// The newest image of the kind newer than `sw` (the text before "/").
bool newestImage(uint32_t kind, const char* sw, Image* out)
{
    // The running version is sw up to its first "/", at most 15 characters: "1.4/b" gives "1.4";
    // an empty sw leaves current empty, and then every image of the kind qualifies.
    char current[16] = {};
    std::snprintf(current, sizeof current, "%.*s", (int)strcspn(sw, "/"), sw);
    DIR* dir = opendir(PDU_FIRMWARE_DIR);
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        Image image;
        image.path = std::string(PDU_FIRMWARE_DIR) + "/" + e->d_name;
        struct stat st;
        // Only regular files up to 16 MiB are read; anything else in the directory is skipped
        // without a message.
        if (stat(image.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 16 * 1024 * 1024) continue;
        // Only the header is checked here; a bad body sum is found later, when devicesUpdate reads
        // the chosen image in full.
        if (!readImage(image.path, &image.header, nullptr) || image.header.kind != kind) continue;
        // A candidate stays only when versionsCompare of the running version against it gives 1.
        if (current[0] != '\0' && versionsCompare(current, image.header.version) != 1) continue;
        // A later candidate replaces the best so far only when versionsCompare gives 1 against it,
        // so on a tie the one readdir returned first is kept.
        if (found && versionsCompare(out->header.version, image.header.version) != 1) continue;
        *out = image;
        found = true;
    }
    closedir(dir);
    return found;
}

// Sends the start command, then every block in order, then the finish command; any exchange that
// fails ends the transfer at once and no finish is sent.
bool transfer(const DeviceUpdateEntry& e, const std::vector<uint8_t>& body, const char* version,
              DeviceUpdateProgress progress)
{
    unsigned major = 0, minor = 0;
    // "2.7" gives major 2 and minor 7, sent as the word 0x0207; text that does not parse leaves
    // both at 0.
    std::sscanf(version, "%u.%u", &major, &minor);
    const int blockBytes = 2 * kDeviceUpdateBlockWords;
    // Rounds up, so a partial last block still goes: with 128-byte blocks a 300-byte body gives 3
    // blocks.
    const uint16_t blocks = (uint16_t)((body.size() + blockBytes - 1) / blockBytes);
    // The start write fills the control register and those after it with the start code, the
    // version word, the body size as high and low words, and the block count.
    if (!exchange(e.bus,
                  writeRegisters(e.address, kDeviceUpdateRegControl,
                                 {kDeviceUpdateStart, (uint16_t)((major & 0xFF) << 8 | (minor & 0xFF)),
                                  (uint16_t)(body.size() >> 16), (uint16_t)body.size(), blocks})))
        return false;
    for (uint16_t b = 0; b < blocks; ++b) {
        // Each block write begins with the block's own index, followed by kDeviceUpdateBlockWords
        // data words.
        std::vector<uint16_t> words = {b};
        for (int k = 0; k < kDeviceUpdateBlockWords; ++k) {
            size_t at = (size_t)b * blockBytes + 2 * k;
            // Bytes past the end of the body are sent as 0, so the last block is zero-padded; with
            // an odd body size the final byte goes out as a high byte with a 0 low byte.
            uint8_t hi = at < body.size() ? body[at] : 0, lo = at + 1 < body.size() ? body[at + 1] : 0;
            words.push_back((uint16_t)(hi << 8 | lo));
        }
        if (!exchange(e.bus, writeRegisters(e.address, kDeviceUpdateRegBlock, words))) return false;
        // Progress is reported once per block written; devicesUpdate reports once more after each
        // device.
        if (progress) progress();
    }
    // The finish is a function 6 frame (write one register): the finish code written to the
    // control register, whose normal answer is also 8 bytes.
    std::vector<uint8_t> finish = {e.address,
                                   6,
                                   (uint8_t)(kDeviceUpdateRegControl >> 8),
                                   (uint8_t)kDeviceUpdateRegControl,
                                   (uint8_t)(kDeviceUpdateFinish >> 8),
                                   (uint8_t)kDeviceUpdateFinish};
    return exchange(e.bus, finish);
}

}  // namespace

// Header layout: "PDUF" in bytes 0 to 3, kind in byte 4, byte 5 equal to 1, version text from byte
// 8 within 16 bytes, body length at 24 and byte sum at 28, both little-endian.
bool deviceImageHeaderParse(const uint8_t* data, size_t size, size_t fileSize, DeviceImageHeader* header)
{
    if (data == nullptr || header == nullptr || size < kDeviceImageHeaderSize) return false;
    if (std::memcmp(data, "PDUF", 4) != 0 || data[5] != 1) return false;
    const char* version = reinterpret_cast<const char*>(data + 8);
    size_t n = strnlen(version, 16);
    unsigned major, minor;
    char tail;
    // n of 16 means the version field holds no terminating zero.
    if (n == 0 || n == 16) return false;
    std::string text(version, n);
    // The trailing %c makes any text after the minor number yield 3 matches: "1.2" is accepted,
    // while "1.2a" (3 matches) and "1" (1 match) are refused, as is any part above 255.
    if (std::sscanf(text.c_str(), "%u.%u%c", &major, &minor, &tail) != 2 || major > 255 || minor > 255) return false;
    // h starts zeroed, so the version bytes after the n copied stay zero.
    DeviceImageHeader h{};
    h.kind = data[4];
    std::memcpy(h.version, version, n);
    h.length = le32(data + 24);
    h.sum = le32(data + 28);
    // A zero length, or one larger than the bytes that follow the header, is refused, and header
    // is then left unchanged.
    if (h.length == 0 || h.length > fileSize - kDeviceImageHeaderSize) return false;
    *header = h;
    return true;
}

// Returns how many devices were updated; a null list or a process lacking the serial functions
// returns 0 before any entry is looked at.
int devicesUpdate(DeviceUpdateList* list)
{
    if (list == nullptr) return 0;
    if (!boardPresent()) {
        syslog(LOG_ERR, "Devices update: no serial lines in this process");
        return 0;
    }
    int updated = 0;
    // No more than kDeviceUpdateMaxEntries entries are handled, whatever num says.
    for (int i = 0; i < list->num && i < kDeviceUpdateMaxEntries; ++i) {
        const DeviceUpdateEntry& e = list->entries[i];
        // One byte longer than the field and zeroed, so sw is terminated even when the field is
        // full.
        char sw[sizeof e.sw + 1] = {};
        std::memcpy(sw, e.sw, sizeof e.sw);
        Image image;
        if (!newestImage(e.kind, sw, &image)) {
            syslog(LOG_INFO, "No newer firmware for device kind %u at bus %u addr %u (SW %s)", e.kind, e.bus, e.address,
                   sw[0] ? sw : "unknown");
            continue;
        }
        std::vector<uint8_t> body;
        // The chosen file is read again, this time with its body, and its header parsed again; a
        // byte sum mismatch skips the device as damaged.
        if (!readImage(image.path, &image.header, &body)) {
            syslog(LOG_ERR, "Firmware %s is damaged", image.path.c_str());
            continue;
        }
        syslog(LOG_INFO, "Updating device at bus %u addr %u from SW %s to %s (%s)", e.bus, e.address,
               sw[0] ? sw : "unknown", image.header.version, image.path.c_str());
        if (transfer(e, body, image.header.version, list->progress)) {
            syslog(LOG_INFO, "Device at bus %u addr %u updated to SW %s", e.bus, e.address, image.header.version);
            ++updated;
        } else {
            syslog(LOG_ERR, "Update of device at bus %u addr %u failed", e.bus, e.address);
        }
        // Called once for each device whose transfer was attempted, whether it succeeded or
        // failed; skipped devices get no call.
        if (list->progress) list->progress();
    }
    return updated;
}
