// Flood sensor driver (type 6): the baud-code mapping of its register 0x07D1.
#pragma once

#include <cstdint>

namespace extdevd {

// 2400, 4800 or 9600 for codes 0-2; 0 for any other code.
uint32_t floodBaudOfCode(uint16_t code);
// The code of a rate: 2400 0, 4800 1, anything else 2 (9600).
uint16_t floodCodeOfBaud(uint32_t baud);

}  // namespace extdevd
