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
// The model text the platform shows and its CPU's id (32 hexadecimal digits,
// written at boot from the processor's fuses).
#define PDU_MODEL_TEXT_PATH "/tmp/misc/model"
#define PDU_CPUID_PATH "/tmp/misc/cpuid"
// The cross board's serial number and the energy meters' calibration as the
// platform keeps them for the boot (the settings migration copies them in).
#define PDU_CROSSBOARD_SERIAL_PATH "/tmp/misc/crossboard_serial"
#define PDU_EMETER_CALIBRATION_MISC_PATH "/tmp/misc/emeter_calibration.json"

// Each: 0 with the zero-terminated text (cut to capacity - 1) in buffer;
// non-zero when the source cannot be read.
int pduSerialNumberGet(char* buffer, size_t capacity);
int pduHwRevisionGet(char* buffer, size_t capacity);
int pduEth0MacAddressGet(char* buffer, size_t capacity);
int pduEth1MacAddressGet(char* buffer, size_t capacity);

// Stores a new hardware revision (one line). 0 when written.
int pduHwRevisionSet(const char* text);

// The processor's 16-byte id. 0 when read whole.
int getCpuid(unsigned char id[16]);
// A new model code: checked by the model grammar, its parameters written to
// the model parameters file and the code to the model text (one line each,
// atomically). 0 when stored; -1 for a code the grammar refuses; -125 when a
// file could not be written. save 0 only checks.
int updateModel(const char* model, int save);
