/* Edge tables of DHT21 readings, for user-space programs. */
#include "rhsensor_frames.h"

/* The response's 80 us and the bits' 50 us low part fall inside the decoder's windows, and the
   high times of 27 us and 70 us fall on either side of its 50 us threshold. */
#define PULSE_NS 1100000
#define WAIT_NS 30000
#define RESPONSE_NS 80000
#define BIT_LOW_NS 50000
#define BIT_ZERO_NS 27000
#define BIT_ONE_NS 70000

void rhsensor_frame_bytes(s32 rh, s32 t, u8 b[5])
{
    /* The magnitude is kept to 15 bits and the sign goes in bit 7 of b[2]: rh 456 with t -5 gives
       0x01,0xC8,0x80,0x05 and the checksum 0x4E. */
    u32 tm = (u32)(t < 0 ? -t : t) & 0x7FFF;

    b[0] = (u8)((rh >> 8) & 0xFF);
    b[1] = (u8)(rh & 0xFF);
    b[2] = (u8)((tm >> 8) | (t < 0 ? 0x80 : 0));
    b[3] = (u8)(tm & 0xFF);
    b[4] = (u8)((b[0] + b[1] + b[2] + b[3]) & 0xFF);
}

u32 rhsensor_frame_edges(const u8 b[5], s64 start, struct rhsensor_edge* edges)
{
    u32 n = 0;
    s64 t = start;
    int bit;

#define EDGE(dt, v)                                                                                                    \
    do {                                                                                                               \
        t += (dt);                                                                                                     \
        edges[n].time = t;                                                                                             \
        edges[n].value = (v);                                                                                          \
        n++;                                                                                                           \
    } while (0)
    EDGE(0, 0);        /* host pulls the line low */
    EDGE(PULSE_NS, 1); /* and lets it go */
    EDGE(WAIT_NS, 0);  /* the sensor answers low */
    EDGE(RESPONSE_NS, 1);
    EDGE(RESPONSE_NS, 0);
    for (bit = 0; bit < 40; bit++) {
        /* Bits go MSB first within each byte, the order in which the decoder shifts them in. */
        int one = (b[bit / 8] >> (7 - bit % 8)) & 1;

        EDGE(BIT_LOW_NS, 1);
        EDGE(one ? BIT_ONE_NS : BIT_ZERO_NS, 0);
    }
    EDGE(BIT_LOW_NS, 1); /* the sensor lets the line go */
#undef EDGE
    /* Always 2 + 3 + 80 + 1 = 86 edges, so the caller's array must hold RHSENSOR_MAX_EDGES. */
    return n;
}
