// Firmware updates of the devices on the controller's buses (the modules and
// the internal transfer switch of relayd, extdevd's devices): the caller
// lists them, devicesUpdate carries the updates out.
//
// The transfer (ours; the devices' own is not known), per list entry:
//  1. The image: the newest file in "/home/system/firmware" (any name) whose
//     header names the entry's kind and whose version is newer than the
//     entry's software version (the text before "/"). None: the entry is
//     skipped, logged.
//  2. On the entry's bus, raw Modbus frames to its address, each tried up to
//     3 times until a good answer: start, function 16 at holding 0x7F00:
//     0x5550, version (major in the high byte), length (two registers, high
//     first), block count; then each block, function 16 at 0x7F08: its index,
//     then up to 60 registers of the image (two bytes each, high byte first,
//     the last block padded with 0); after each block the list's progress
//     callback; last, function 6 at 0x7F00 = 0xA55A: the device takes the
//     image and restarts with its version. A block that gets no good answer
//     ends that entry's transfer; the device keeps its version.
//
// Image file: a 32-byte header, then the image. Header (little-endian):
//   0 "PDUF", 4 u8 device kind, 5 u8 header version 1, 6 u16 0,
//   8 char[16] version text ("1.32", terminated), 24 u32 image length,
//   28 u32 sum of the image's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#define PDU_FIRMWARE_DIR "/home/system/firmware"

enum DeviceUpdateKind : uint32_t {
    DEVICE_UPDATE_MDU = 0,
    DEVICE_UPDATE_THERMOSTAT = 1,
    DEVICE_UPDATE_ATS = 2,
    DEVICE_UPDATE_DOORHUB = 4,
};

#pragma pack(push, 4)
struct DeviceUpdateEntry {
    uint32_t kind;  // DeviceUpdateKind
    uint8_t bus;    // serial line
    uint8_t address;
    char sw[16];  // software version, empty when unknown
    char hw[6];   // hardware version (transfer switch only)
};
using DeviceUpdateProgress = void (*)();
struct DeviceUpdateList {
    uint8_t num;
    uint8_t pad[3];
    DeviceUpdateEntry entries[16];
    DeviceUpdateProgress progress;  // called without arguments
};
#pragma pack(pop)
static_assert(sizeof(DeviceUpdateEntry) == 28);
static_assert(offsetof(DeviceUpdateEntry, bus) == 4);
static_assert(offsetof(DeviceUpdateEntry, address) == 5);
static_assert(offsetof(DeviceUpdateEntry, sw) == 6);
static_assert(offsetof(DeviceUpdateEntry, hw) == 22);
static_assert(offsetof(DeviceUpdateList, entries) == 4);
static_assert(offsetof(DeviceUpdateList, progress) == 452);
static_assert(sizeof(void*) != 4 || sizeof(DeviceUpdateList) == 456);

constexpr int kDeviceUpdateMaxEntries = 16;
constexpr size_t kDeviceImageHeaderSize = 32;
constexpr uint16_t kDeviceUpdateRegControl = 0x7F00;
constexpr uint16_t kDeviceUpdateRegBlock = 0x7F08;
constexpr uint16_t kDeviceUpdateStart = 0x5550;
constexpr uint16_t kDeviceUpdateFinish = 0xA55A;
constexpr int kDeviceUpdateBlockWords = 60;

struct DeviceImageHeader {
    uint8_t kind;
    char version[16];
    uint32_t length;
    uint32_t sum;
};

// Reads an image header: true for a well-formed one (magic, header version,
// terminated version text of the form "major.minor", a length that the
// file's size holds).
bool deviceImageHeaderParse(const uint8_t* data, size_t size, size_t fileSize, DeviceImageHeader* header);

// Carries out the updates of the list's entries in order; the number of
// devices updated. Uses the board's serial lines of the calling process.
int devicesUpdate(DeviceUpdateList* list);
