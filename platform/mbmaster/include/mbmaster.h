// libmbmaster: the Modbus RTU master of the internal and external buses.
//
// A device is a slave address on a serial line of the board (board.h) with a
// list of tasks. mbProtocolHandler runs the list once, in order, on the
// caller's thread, calling the task and device callbacks from inside.
//
// One exchange: the line is claimed (serialConnect), unread input is dropped,
// the request is sent and the answer read; the claim ends afterwards. The
// answer must come within the line's read time-out (`timeout` of the bus
// entry, 100 ms units) and is complete as soon as its length is (no trailing
// frame gap is waited for). A damaged answer (bad CRC, another address or
// function, wrong length) is tried once more (MB_RESULT_RETRY); no answer is
// not retried: callers repeat runs themselves, and a silent device would
// otherwise cost several time-outs per task. After a task got no answer the
// rest of the run is skipped (the device is gone; the next run tries again).
// An exception answer fails its task only; the run goes on with the next.
//
// Broadcast (address 0): write requests are sent and count as answered; no
// answer is read. Read tasks cannot be broadcast (MB_RESULT_BAD_TASK).
//
// Function codes: 1, 2 (read bits), 3, 4 (read registers), 5, 6 (write
// single), 15, 16 (write multiple). Others fail with MB_RESULT_BAD_TASK.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MbDevice MbDevice;

// Outcome codes given to the device's result callback.
enum MbResult {
    MB_RESULT_OK = 0,         // once at the end of a run in which every task was answered
    MB_RESULT_RETRY = 1,      // a damaged answer; the same task is sent again
    MB_RESULT_TIMEOUT = 2,    // the task got no (valid) answer; the rest of the run is skipped
    MB_RESULT_EXCEPTION = 3,  // exception answer; data: the exception code (1 byte)
    MB_RESULT_BAD_TASK = 4,   // unsupported function code, count out of range, read to address 0,
                              // or a request that does not fit a frame; nothing was sent
    MB_RESULT_NO_LINE = 5,    // the line does not exist, is not open, or stayed held by another thread
};

// Task data callback.
// Read (1-4): data is the answer's data (byte count, then the bytes: registers
// high byte first, or bits packed LSB first), length = 1 + byte count. The
// return value is the caller's (1 stored, 0 not); it does not change the outcome.
// Write (5, 6, 15, 16): data is the request's data field to fill, length its
// capacity. Returns the number of bytes written; 0 sends nothing (the task
// then counts as done and its completion callback is not called). The field
// holds, for 5 and 6 the 2-byte value, for 15 the packed bits ((count+7)/8
// bytes) and for 16 the registers (2 x count bytes); the master adds the
// address, register, count and byte count itself.
typedef int (*MbDataCallback)(MbDevice* device, uint8_t* data, int length);
// Called after the task's answer was handled (data callback first).
typedef void (*MbCompleteCallback)(MbDevice* device);
// Device result callback: MB_RESULT_OK once at the end of a fully answered
// run; for a failed try or task the failure code, with data (exception code
// or the damaged answer) or NULL and 0.
typedef void (*MbResultCallback)(MbDevice* device, int code, const uint8_t* data, int length);
// Called when a task got no answer at all (the device looks gone).
typedef void (*MbDeviceHook)(MbDevice* device);

typedef struct ModbusTask {
    uint32_t function;            // Modbus function code
    uint16_t start;               // first register / coil
    uint16_t count;               // registers / coils
    MbDataCallback callback;      // data callback (may be NULL for reads; NULL writes send nothing)
    MbCompleteCallback complete;  // completion callback or NULL
    void* reserved;               // leave NULL
} ModbusTask;

struct MbDevice {
    void* user;        // the caller's pointer; first word of the record
    uint8_t bus;       // serial line
    uint8_t address;   // slave address of the next exchanges; may be changed in place
    uint8_t readOnly;  // 1: run the read tasks only (1-4)
    uint8_t reserved;
    MbResultCallback resultCallback;  // set by mbDeviceAdd; may be changed
    MbDeviceHook lostCallback;        // NULL unless the caller sets it
    void* priv;                       // the master's own
};

// A device on a line (low byte of `line`) at an address (low byte, 0 =
// broadcast, 1..255 accepted). NULL when the board has no such serial line
// (line 0 is the 1-Wire bus) or memory runs out.
MbDevice* mbDeviceAdd(int line, int address, MbResultCallback resultCallback);
// Appends a copy of the task. 0; -1 missing device or task, or no memory.
int mbDeviceAddTask(MbDevice* device, const ModbusTask* task);
// Runs every task once, in order. 1 when every task that was sent was
// answered (a run that sends nothing counts as answered); 0 otherwise,
// and for a missing device or a device without tasks.
// The callbacks may call mbDeviceClearTasks and mbDeviceAddTask on the
// device: the run then ends after the current task and the new list runs from
// the next run. mbDeviceRemove from a callback is allowed too; the run ends
// and the record is freed when the run returns.
int mbProtocolHandler(MbDevice* device);
// Removes every task. Allowed from inside the device's callbacks.
void mbDeviceClearTasks(MbDevice* device);
// Frees the device and its tasks. NULL is ignored.
void mbDeviceRemove(MbDevice* device);

// Called on the running thread before each frame a device run sends, the
// line not claimed (NULL: nothing). A process whose threads share a line
// can let another thread's exchange in there.
void mbSetExchangeHook(void (*hook)(void));

// Big-endian 16-bit get and put.
uint16_t mbReadU16(const uint8_t* data);
void mbWriteU16(uint8_t* data, uint16_t value);

#ifdef __cplusplus
}  // extern "C"
#endif
