// The register link of a door hub (see doorhub_link.cpp): the decoded input
// block, the settings the driver wants, address and baud changes and the
// lock auto search.
#pragma once

#include <cstdint>

#include "driver_parts.h"

namespace extdevd {

enum DoorhubSearchResult : int {
    DOORHUB_SEARCH_OK = 0,
    DOORHUB_SEARCH_NO_ANSWER = 1,
    DOORHUB_SEARCH_RUNNING = 2,
    DOORHUB_SEARCH_FAILED = 3,
    DOORHUB_SEARCH_TIMEOUT = 4,
};

// Baud code of a rate: 9600 96, 19200 1192, 38400 384, 57600 576, 115200 1152, else 96.
uint16_t doorhubBaudCode(uint32_t baud);

void doorhubLinkOpen(DoorhubLink* link, uint32_t bus, uint8_t address);
void doorhubLinkClose(DoorhubLink* link);
// 0 answered (image updated), 1 no answer or no handle.
int doorhubLinkRead(DoorhubLink* link);
// Writes every wanted register that differs from its read-back: 0 all done, 1 otherwise.
int doorhubLinkWrite(DoorhubLink* link);
// 0 written, 2 no answer, 1 no link. The link moves to the address either way.
int doorhubAddressWrite(DoorhubLink* link, uint8_t address);
int doorhubBaudWrite(DoorhubLink* link, uint32_t baud);
bool doorhubRawReadHolding(const DoorhubLink* link, uint16_t reg, int tries, uint16_t* value);
bool doorhubRawWriteHolding(const DoorhubLink* link, uint16_t reg, uint16_t value, int tries);
// DoorhubSearchResult; *elapsed the seconds the search took.
int doorhubLockSearch(DoorhubLink* link, uint8_t* elapsed);

}  // namespace extdevd
