/* The edges a DHT21 sensor gives the driver for one reading, made up in user
 * space for the driver's test and the simulated board. Not part of the module. */
#ifndef RHSENSOR_FRAMES_H
#define RHSENSOR_FRAMES_H

#include "rhsensor_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The five frame bytes of a reading (tenths of % RH and of degrees C),
 * checksum included. */
void rhsensor_frame_bytes(s32 rh, s32 t, u8 b[5]);

/* Fills edges with what the input line records from the start of the host's
 * start pulse at `start` ns: the pulse (2 edges), the response (3), 40 bits
 * (80) and the release (1). Returns the count (RHSENSOR_MAX_EDGES). */
u32 rhsensor_frame_edges(const u8 b[5], s64 start, struct rhsensor_edge* edges);

#ifdef __cplusplus
}
#endif

#endif
