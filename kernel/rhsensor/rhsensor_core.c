/* Frame decoder, median filter and output format of the rhsensor driver.
 * Built into the module and, unchanged, into user-space programs. */
#include "rhsensor_core.h"

/* Timing windows in ns: each half of the sensor's response must last 60–100 us and each bit's low
   part 40–70 us, and a high part longer than 50 us reads as a one, so the simulated high times of
   27 us and 70 us read as 0 and 1. */
#define RESPONSE_MIN_NS 60000
#define RESPONSE_MAX_NS 100000
#define BIT_LOW_MIN_NS 40000
#define BIT_LOW_MAX_NS 70000
#define BIT_ONE_HIGH_NS 50000
#define FRAME_BITS 40

/* Gives all five slots the one value and links both rings in slot order; with equal values any
   order is sorted, so slot 0 is the smallest and slot 2 is the median. */
void filter_init(struct rhsensor_filter* filter, s32 value)
{
    int i;

    for (i = 0; i < RHSENSOR_FILTER_SIZE; i++) {
        struct rhsensor_filter_node* node = &filter->nodes[i];

        node->value = value;
        node->next = &filter->nodes[(i + 1) % RHSENSOR_FILTER_SIZE];
        node->next_sorted = &filter->nodes[(i + 1) % RHSENSOR_FILTER_SIZE];
        node->prev_sorted = &filter->nodes[(i + RHSENSOR_FILTER_SIZE - 1) % RHSENSOR_FILTER_SIZE];
    }
    filter->oldest = &filter->nodes[0];
    filter->smallest = &filter->nodes[0];
    filter->median = &filter->nodes[2];
}

/* Reuses the oldest slot: unlinks it from the value ring, stores the new value and relinks it in
   place, with no allocation. */
s32 filter_insert(struct rhsensor_filter* filter, s32 value)
{
    struct rhsensor_filter_node* node = filter->oldest;
    struct rhsensor_filter_node* pos;
    int i;

    filter->oldest = node->next;

    /* Out of the value order. */
    if (filter->smallest == node) filter->smallest = node->next_sorted;
    node->prev_sorted->next_sorted = node->next_sorted;
    node->next_sorted->prev_sorted = node->prev_sorted;
    node->value = value;

    /* Back in before the first greater value, after equal ones. */
    pos = filter->smallest;
    /* The value ring now holds four nodes, and the walk stops at the first greater one. Example:
       for 10,20,30,40, a new 25 stops at 30 after two steps and a new 5 stops at once with i == 0. */
    for (i = 0; i < RHSENSOR_FILTER_SIZE - 1 && pos->value <= value; i++) pos = pos->next_sorted;
    /* All four left are at most the new value: it goes last, which in the
	 * ring is just before the smallest. */
    node->next_sorted = pos;
    node->prev_sorted = pos->prev_sorted;
    pos->prev_sorted->next_sorted = node;
    pos->prev_sorted = node;
    /* Only a value below every other leaves i at 0, since equal values are stepped over; that
       value becomes the new smallest. */
    if (i == 0) filter->smallest = node;

    filter->median = filter->smallest->next_sorted->next_sorted;
    return filter->median->value;
}

static int within(s64 d, s64 low, s64 high) { return d >= low && d <= high; }

/* e[0..2] must be the response (falling, rising, falling edge). Bit n's low part runs from e[2+2n]
   to its rising edge, and its high part runs to the next falling edge. Bits are shifted in MSB
   first, and the level of the last bit's closing edge, e[82], is not checked. */
static int frame_at(const struct rhsensor_edge* e, u8 b[5])
{
    int n;

    if (!within(e[1].time - e[0].time, RESPONSE_MIN_NS, RESPONSE_MAX_NS) ||
        !within(e[2].time - e[1].time, RESPONSE_MIN_NS, RESPONSE_MAX_NS))
        return -1;
    if (e[0].value != 0 || e[1].value == 0 || e[2].value != 0) return -1;
    for (n = 0; n < 5; n++) b[n] = 0;
    for (n = 0; n < FRAME_BITS; n++) {
        int k = 2 + 2 * n;

        if (!within(e[k + 1].time - e[k].time, BIT_LOW_MIN_NS, BIT_LOW_MAX_NS) || e[k + 1].value == 0) return -1;
        if (n < FRAME_BITS - 1 && e[k + 2].value != 0) return -1;
        b[n / 8] = (u8)((b[n / 8] << 1) | (e[k + 2].time - e[k + 1].time > BIT_ONE_HIGH_NS ? 1 : 0));
    }
    return 0;
}

/* Tries start positions from the latest down to 0 and takes the first that passes. With a full
   table of 86 edges, p = 3 fails the response timing and p = 2 is the response; with 85 edges, p =
   2 is tried first. */
int rhsensor_decode(const struct rhsensor_edge* edges, u32 count, s32* rh, s32* t)
{
    int p;

    if (count > RHSENSOR_MAX_EDGES) count = RHSENSOR_MAX_EDGES;
    if (count < RHSENSOR_FRAME_EDGES) return -1;
    for (p = (int)(count - RHSENSOR_FRAME_EDGES); p >= 0; p--) {
        u8 b[5];
        s32 humidity, temperature;

        if (frame_at(edges + p, b) != 0) continue;
        /* The checksum is the low byte of the data bytes' sum: 0x01+0xC8+0x00+0xE1 = 0x1AA gives
           0xAA. */
        if (((b[0] + b[1] + b[2] + b[3]) & 0xFF) != b[4]) continue;
        humidity = b[0] * 256 + b[1];
        temperature = (b[2] & 0x7F) * 256 + b[3];
        if (b[2] & 0x80) temperature = -temperature;
        *rh = humidity;
        *t = temperature;
        if (humidity > RHSENSOR_RH_MAX) continue;
        return 0;
    }
    return -1;
}

int rhsensor_reading_end(struct rhsensor_stats* stats, const struct rhsensor_edge* edges, u32 count, int timed_out,
                         int interrupted, s64 now_real, struct rhsensor_print* out)
{
    int good = !interrupted && !(timed_out && count < RHSENSOR_MIN_EDGES) &&
        rhsensor_decode(edges, count, &stats->rh, &stats->t) == 0;

    if (good) {
        /* After 30 failures in a row the filters are seeded again from this reading, so its output
           equals its own values. */
        if (stats->failed_in_row >= RHSENSOR_LOST_AFTER) stats->filters_inited = 0;
        stats->failed_in_row = 0;
        if (!stats->filters_inited) {
            filter_init(&stats->t_filter, stats->t);
            filter_init(&stats->rh_filter, stats->rh);
            stats->filters_inited = 1;
        }
        out->t = filter_insert(&stats->t_filter, stats->t);
        out->rh = filter_insert(&stats->rh_filter, stats->rh);
        out->err = "ok";
        stats->smn++;
        stats->ts = now_real;
    } else {
        stats->fmn++;
        /* Stops at RHSENSOR_LOST_AFTER, so the count cannot wrap. */
        if (stats->failed_in_row < RHSENSOR_LOST_AFTER) stats->failed_in_row++;
        out->t = 0;
        out->rh = 0;
        out->err = "no data";
    }
    out->ts = stats->ts;
    out->smn = stats->smn;
    out->fmn = stats->fmn;
    return good ? 0 : -1;
}
