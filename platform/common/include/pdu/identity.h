// The controller's identity as the platform leaves it at boot in "/tmp/misc"
// and "/tmp": serial number "/tmp/misc/serial", hardware revision
// "/tmp/misc/hwrev", MAC addresses "/tmp/mac" and "/tmp/mac2" (first line of
// each file). The software version and model text are in pdu/files.h.
#pragma once

#include <cstddef>

#define PDU_SERIAL_NUMBER_PATH "/tmp/misc/serial"
#define PDU_HW_REVISION_PATH "/tmp/misc/hwrev"
#define PDU_ETH0_MAC_PATH "/tmp/mac"
#define PDU_ETH1_MAC_PATH "/tmp/mac2"

// Each: 0 with the zero-terminated text (cut to capacity - 1) in buffer;
// non-zero when the source cannot be read.
int pduSerialNumberGet(char* buffer, size_t capacity);
int pduHwRevisionGet(char* buffer, size_t capacity);
int pduEth0MacAddressGet(char* buffer, size_t capacity);
int pduEth1MacAddressGet(char* buffer, size_t capacity);

// Stores a new hardware revision (one line). 0 when written.
int pduHwRevisionSet(const char* text);
