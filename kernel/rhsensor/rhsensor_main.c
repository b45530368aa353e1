// SPDX-License-Identifier: GPL-2.0
/* rhsensor: DHT21 humidity-and-temperature sensors on GPIO line pairs,
 * read when /proc/rhsensor is opened. */
#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/gpio.h>
#include <linux/gpio/consumer.h>
#include <linux/interrupt.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/timekeeping.h>

#include "rhsensor_core.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("RHSENSOR (DHT21) driver");

// The module loader fills these, and pinsCount holds the number of values given; pinsIn[i] and
// pinsOut[i] pair by index into one sensor.
static int pinsIn[RHSENSOR_MAX_SENSORS];
static int pinsCount;
module_param_array(pinsIn, int, &pinsCount, 0);
MODULE_PARM_DESC(pinsIn, "Pin numbers for data input");

static int pinsOut[RHSENSOR_MAX_SENSORS];
static int outPinsCount;
module_param_array(pinsOut, int, &outPinsCount, 0);
MODULE_PARM_DESC(pinsOut, "Pin numbers for data output");

// Opens are spaced at least 2 s apart, and the sensors of one open are read 50 ms apart.
#define OPEN_SPACING_MS 2000
#define SENSOR_GAP_MS 50

// A sensor's line pair and its last reading's edge table. edge_count is -1 until the first
// reading, and the handler records only while it is between 0 and 85.
struct rhsensor_sensor {
    struct gpio_desc* in;
    struct gpio_desc* out;
    int irq;
    int index;
    struct completion done;
    int edge_count;
    struct rhsensor_edge edges[RHSENSOR_MAX_EDGES];
    struct rhsensor_stats stats;
};

// jiffies of the last open; 0 means there has been none yet.
static unsigned long last_time;
static struct gpio_desc* gpioout_d[RHSENSOR_MAX_SENSORS];
static struct rhsensor_sensor sensors[RHSENSOR_MAX_SENSORS];
/* Lines requested so far, so that a failed load and the unload free them. */
static int requested_in;
static int requested_out;
static struct proc_dir_entry* proc_entry;

// Records each edge's line level and boot-time ns, and signals done once the table holds 86 edges;
// any edge after that is dropped.
static irqreturn_t rhsensor_handle_irq(int irq, void* data)
{
    struct rhsensor_sensor* s = data;
    int value = gpiod_get_value(s->in);
    s64 now = ktime_to_ns(ktime_get_with_offset(TK_OFFS_BOOT));

    if (s->edge_count >= 0 && s->edge_count < RHSENSOR_MAX_EDGES) {
        s->edges[s->edge_count].time = now;
        s->edges[s->edge_count].value = value;
        s->edge_count++;
        if (s->edge_count == RHSENSOR_MAX_EDGES) complete(&s->done);
    }
    return IRQ_HANDLED;
}

static void rhsensor_read_one(struct seq_file* m, struct rhsensor_sensor* s)
{
    struct rhsensor_print p;
    long left = 0;
    int interrupted = 0;
    int i;

    // Both are reset before the interrupt is requested, so no edge from an earlier reading is
    // counted.
    reinit_completion(&s->done);
    s->edge_count = 0;
    // The interrupt is held only for this reading. If it cannot be had, the reading counts as
    // interrupted and prints no data.
    if (request_threaded_irq(s->irq, rhsensor_handle_irq, NULL,
                             IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING | IRQF_ONESHOT, "rhsensor", s)) {
        interrupted = 1;
    } else {
        // Start pulse on the out line: logical 0 for 0.9–2 ms, then 1.
        gpiod_set_value_cansleep(s->out, 0);
        usleep_range(900, 2000);
        gpiod_set_value_cansleep(s->out, 1);
        // Busy-waits 5 ms while the sensor's edges come in.
        for (i = 0; i < 5; i++) mdelay(1);
        // Waits at most one more jiffy: a positive result means the table filled, 0 means a
        // time-out and a negative value means a fatal signal.
        left = wait_for_completion_killable_timeout(&s->done, 1);
        // free_irq waits for a running handler, so the edge table no longer changes once it
        // returns.
        free_irq(s->irq, s);
        gpiod_set_value_cansleep(s->out, 1);
        if (left < 0) interrupted = 1;
    }
    // A time-out still decodes when 85 edges came in. A failed interrupt request leaves left at 0
    // with interrupted set, so that reading fails either way.
    rhsensor_reading_end(&s->stats, s->edges, (u32)s->edge_count, left == 0, interrupted, ktime_get_real_seconds(), &p);
    seq_printf(m, RHSENSOR_ENTRY_FMT, RHSENSOR_ENTRY_ARGS(pinsIn[s->index], p));
}

// Prints one JSON array with an object per sensor, read in order; the 50 ms gap and the comma come
// only between sensors.
static int rhsensor_show(struct seq_file* m, void* v)
{
    int i;

    seq_puts(m, "[");
    for (i = 0; i < pinsCount; i++) {
        rhsensor_read_one(m, &sensors[i]);
        if (i + 1 < pinsCount) {
            msleep(SENSOR_GAP_MS);
            seq_puts(m, ",");
        }
    }
    seq_puts(m, "]\n");
    return 0;
}

static int rhsensor_open(struct inode* inode, struct file* file)
{
    // Unsigned jiffies arithmetic keeps the difference right across a wrap. Example: an open 500
    // ms after the last one sleeps 1500 ms.
    unsigned int since = jiffies_to_msecs(jiffies - last_time);

    if (last_time != 0 && since < OPEN_SPACING_MS) msleep(OPEN_SPACING_MS - since);
    last_time = jiffies;
    // single_open makes seq_read call rhsensor_show, so the readings are taken when the file is
    // read.
    return single_open(file, rhsensor_show, NULL);
}

static const struct proc_ops rhsensor_fops = {
    .proc_open = rhsensor_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

// Frees only the first requested_in input lines and requested_out output lines, then zeroes both
// counts, so a second call frees nothing.
static void rhsensor_free_lines(void)
{
    int i;

    for (i = 0; i < RHSENSOR_MAX_SENSORS; i++) {
        if (i < requested_in) gpio_free(pinsIn[i]);
        if (i < requested_out) gpio_free(pinsOut[i]);
    }
    requested_in = 0;
    requested_out = 0;
}

static int rhsensor_init(void)
{
    int i, err;

    pr_info("Initializing rhsensor (dht21)\n");
    if (pinsCount != outPinsCount) {
        pr_err("out-pins count must be the same with in-pins count\n");
        return -1;
    }
    for (i = 0; i < pinsCount; i++) {
        struct rhsensor_sensor* s = &sensors[i];

        pr_info("Initializing input pin %d and output pin %d\n", pinsIn[i], pinsOut[i]);
        err = gpio_request_one(pinsOut[i], GPIOF_OUT_INIT_HIGH | GPIOF_ACTIVE_LOW, "RHSENSOR-out");
        if (err) {
            pr_err("Unable to request %d out pin, err: %d\n", pinsOut[i], err);
            goto fail;
        }
        // Counted right after its request succeeds, so a later failure frees this line too.
        requested_out = i + 1;
        gpioout_d[i] = gpio_to_desc(pinsOut[i]);
        if (!gpioout_d[i]) {
            pr_err("Unable to request %d out pin desc\n", pinsOut[i]);
            err = -1;
            goto fail;
        }
        err = gpio_request_one(pinsIn[i], GPIOF_IN, "RHSENSOR-in");
        if (err) {
            pr_err("Unable to request %d in pin, err: %d\n", pinsIn[i], err);
            goto fail;
        }
        requested_in = i + 1;
        s->in = gpio_to_desc(pinsIn[i]);
        if (!s->in) {
            err = -1;
            goto fail;
        }
        s->out = gpioout_d[i];
        s->index = i;
        s->irq = gpiod_to_irq(s->in);
        if (s->irq < 0) {
            pr_err("GPIO %d has no interrupt\n", pinsIn[i]);
            err = -EINVAL;
            goto fail;
        }
        init_completion(&s->done);
        s->edge_count = -1;
        s->stats.ts = 0;
    }
    // Created only after every line is set up, so no reader sees a half-ready sensor.
    proc_entry = proc_create_data("rhsensor", 0444, NULL, &rhsensor_fops, NULL);
    if (!proc_entry) {
        pr_err("Unable to create /proc/rhsensor\n");
        err = -ENOMEM;
        goto fail;
    }
    return 0;

fail:
    /* A failed load leaves no line requested. */
    rhsensor_free_lines();
    return err;
}

static void rhsensor_exit(void)
{
    /* The file first: its removal waits for a reader in progress, which
       still uses the lines. */
    remove_proc_entry("rhsensor", NULL);
    rhsensor_free_lines();
    pr_info("rhsensor exit module\n");
}

module_init(rhsensor_init);
module_exit(rhsensor_exit);
