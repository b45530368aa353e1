/* Frame decoder, median filter and output format of the rhsensor driver.
 *
 * Kernel-free: the module and user-space programs (its test, the simulated
 * board) compile the same rhsensor_core.c. */
#ifndef RHSENSOR_CORE_H
#define RHSENSOR_CORE_H

#ifdef __KERNEL__
#include <linux/types.h>
#else
#include <stdint.h>
typedef int64_t s64;
typedef int32_t s32;
typedef uint32_t u32;
typedef uint8_t u8;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define RHSENSOR_MAX_SENSORS 12
/* Edges one reading records at most: the host's start pulse (2), the
 * sensor's response (3), 40 bits (80) and the sensor's release (1). */
#define RHSENSOR_MAX_EDGES 86
/* A frame: the response and the 40 bits. */
#define RHSENSOR_FRAME_EDGES 83
/* A reading cut by its time-out decodes only with this many edges. */
#define RHSENSOR_MIN_EDGES 85
#define RHSENSOR_FILTER_SIZE 5
/* Humidity above this (tenths of % RH) is refused. */
#define RHSENSOR_RH_MAX 1000

struct rhsensor_edge {
    s64 time;  /* ns, boot-time clock */
    s32 value; /* line level */
};

struct rhsensor_filter_node {
    s32 value;
    struct rhsensor_filter_node* next;        /* insertion order, a ring */
    struct rhsensor_filter_node* next_sorted; /* value order, a ring */
    struct rhsensor_filter_node* prev_sorted;
};

/* Median of the last five samples. */
struct rhsensor_filter {
    struct rhsensor_filter_node nodes[RHSENSOR_FILTER_SIZE];
    struct rhsensor_filter_node* oldest; /* replaced by the next sample */
    struct rhsensor_filter_node* smallest;
    struct rhsensor_filter_node* median;
};

void filter_init(struct rhsensor_filter* filter, s32 value);
/* Returns the median of the last five samples. */
s32 filter_insert(struct rhsensor_filter* filter, s32 value);

/* Decodes a frame from a reading's edges. 0 with humidity and temperature in
 * tenths (negative temperatures below 0); -1 when no start position passes
 * the timing, checksum and humidity tests. The values of the last frame that
 * passed the checksum are stored even when its humidity is refused. */
int rhsensor_decode(const struct rhsensor_edge* edges, u32 count, s32* rh, s32* t);

/* Failed readings in a row after which a sensor counts as lost (inputd's
 * rule as well): its next good reading starts the filter again, so no sample
 * from before the loss is in what it prints. */
#define RHSENSOR_LOST_AFTER 30

/* What one reading of one sensor leaves behind: the driver's counters and
 * filters, and what it prints. */
struct rhsensor_stats {
    struct rhsensor_filter t_filter;
    struct rhsensor_filter rh_filter;
    u32 filters_inited;
    s64 ts; /* seconds since 1970 of the last good reading */
    s32 t;  /* last decoded values, tenths, before filtering */
    s32 rh;
    u32 smn; /* good readings */
    u32 fmn; /* failed readings */
    u32 failed_in_row;
};

struct rhsensor_print {
    s32 rh; /* tenths */
    s32 t;  /* tenths */
    const char* err;
    s64 ts;
    u32 smn;
    u32 fmn;
};

/* Ends one reading: decodes when it may (not interrupted; at least
 * RHSENSOR_MIN_EDGES edges unless the table filled up), updates the
 * counters and filters, and fills what is printed. Returns 0 for a good
 * reading. now_real: seconds since 1970. */
int rhsensor_reading_end(struct rhsensor_stats* stats, const struct rhsensor_edge* edges, u32 count, int timed_out,
                         int interrupted, s64 now_real, struct rhsensor_print* out);

/* One sensor's object of /proc/rhsensor. */
#define RHSENSOR_ENTRY_FMT "{\"pinIn\":%d,\"rh\":%i.%i,\"t\":%s%i.%i,\"err\":\"%s\",\"ts\":%lld,\"smn\":%u,\"fmn\":%u}"
#define RHSENSOR_ABS(v) ((v) < 0 ? -(v) : (v))
#define RHSENSOR_ENTRY_ARGS(pin, p)                                                                                    \
    (int)(pin), (int)((p).rh / 10), (int)((p).rh % 10), (p).t < 0 ? "-" : " ", (int)(RHSENSOR_ABS((p).t) / 10),        \
        (int)(RHSENSOR_ABS((p).t) % 10), (p).err, (long long)(p).ts, (unsigned)(p).smn, (unsigned)(p).fmn

#ifdef __cplusplus
}
#endif

#endif
