/* Loaded into ctest by `make test` (LD_PRELOAD): its --test-load reads the
 * one-minute load average, which trails a rise by most of a minute, so
 * suites started together on one machine each see it idle and each start a
 * full round of tests. This getloadavg() answers the larger of that average
 * and what runs now (runnable and uninterruptible tasks, less ctest itself,
 * the mean of a few samples over a tenth of a second): a full machine holds
 * ctest back at once, and a quiet one is never seen as quieter than before.
 *
 * The library takes itself out of LD_PRELOAD as it loads: the tests ctest
 * starts (the sanitizers' run-time must come first in theirs) never see it. */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { kSamples = 5 };
static const long kSampleGapNs = 20 * 1000 * 1000;

static void forgetPreload(void) __attribute__((constructor));

static void forgetPreload(void)
{
    const char* list = getenv("LD_PRELOAD");
    if (!list) {
        return;
    }
    size_t size = strlen(list) + 1;
    char* kept = malloc(size);
    char* copy = strdup(list);
    if (!kept || !copy) {
        free(kept);
        free(copy);
        return;
    }
    kept[0] = '\0';
    char* save = NULL;
    for (char* entry = strtok_r(copy, ": ", &save); entry; entry = strtok_r(NULL, ": ", &save)) {
        const char* base = strrchr(entry, '/');
        if (strcmp(base ? base + 1 : entry, "loadnow.so") == 0) {
            continue;
        }
        if (kept[0]) {
            strcat(kept, ":");
        }
        strcat(kept, entry);
    }
    if (kept[0]) {
        setenv("LD_PRELOAD", kept, 1);
    } else {
        unsetenv("LD_PRELOAD");
    }
    free(kept);
    free(copy);
}

/* Runnable and blocked tasks now, from /proc/stat; -1 when unreadable. */
static long tasksNow(void)
{
    FILE* f = fopen("/proc/stat", "re");
    if (!f) {
        return -1;
    }
    char line[256];
    long running = -1;
    long blocked = 0;
    while (fgets(line, sizeof line, f)) {
        long n = 0;
        if (sscanf(line, "procs_running %ld", &n) == 1) {
            running = n;
        } else if (sscanf(line, "procs_blocked %ld", &n) == 1) {
            blocked = n;
        }
    }
    fclose(f);
    return running < 0 ? -1 : running + blocked;
}

int getloadavg(double loadavg[], int nelem)
{
    if (nelem < 0) {
        return -1;
    }
    double averages[3] = {0, 0, 0};
    FILE* f = fopen("/proc/loadavg", "re");
    if (!f) {
        return -1;
    }
    const int read = fscanf(f, "%lf %lf %lf", &averages[0], &averages[1], &averages[2]);
    fclose(f);
    if (read != 3) {
        return -1;
    }
    double sum = 0;
    int taken = 0;
    for (int i = 0; i < kSamples; ++i) {
        if (i) {
            const struct timespec gap = {0, kSampleGapNs};
            nanosleep(&gap, NULL);
        }
        const long n = tasksNow();
        if (n >= 0) {
            sum += n > 0 ? (double)(n - 1) : 0.0; /* ctest runs while it reads */
            ++taken;
        }
    }
    if (taken && sum / taken > averages[0]) {
        averages[0] = sum / taken;
    }
    const int n = nelem < 3 ? nelem : 3;
    for (int i = 0; i < n; ++i) {
        loadavg[i] = averages[i];
    }
    return n;
}
