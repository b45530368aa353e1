// The board description: which tty each serial line of the bus table is.
// This table is the only place that knows the device paths.
#include "board.h"
#include "internal.h"

namespace board {

const LineDescription kLines[kLineCount] = {
    {0, "", SERIAL_RS485},            // 1-Wire bus behind the multiplexer, no tty
    {1, "/dev/ttyS1", SERIAL_RS485},  // RS-485 #1, the unit's internal bus
    {2, "/dev/ttyS2", SERIAL_RS485},  // RS-485 #2
    {3, "/dev/ttyS3", SERIAL_RS485},  // RS-485 #3
    {4, "/dev/ttyS4", SERIAL_RS232},  // RS-232
};

}  // namespace board

const int mbSize = board::kLineCount;
