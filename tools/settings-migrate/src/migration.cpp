// The migration driver: version texts, the checkpoint in the boot
// environment and the fixed order of the steps.

#include "migration.h"

#include <syslog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "changes.h"
#include "pdu/bootenv.h"
#include "steps.h"

namespace {

// Names in the boot environment; migrationPostpone sets both, and migrationGetVersionFrom reads
// and clears the checkpoint.
constexpr const char* kCheckpointVar = "migration_checkpoint";
constexpr const char* kNeedToMigrateVar = "need_to_migrate";

// version is the layout version a step converts to; a forward step runs when FROM < version <= TO,
// a backward one when TO < version <= FROM.
struct Step {
    const char* version;
    int (*forward)();
    int (*backward)();  // none for 3.3.0
};

// In the order they run, forward and backward alike.
constexpr Step kSteps[] = {
    {"3.1.0", forward_migrate_to_1_11_0, backward_migrate_from_1_11_0},
    {"3.1.1", forward_migrate_to_3_1_1, backward_migrate_from_3_1_1},
    {"3.3.0", forward_migrate_to_1_13_0, nullptr},
    {"3.6.0", forward_migrate_to_1_16_0, backward_migrate_from_1_16_0},
};

}  // namespace

namespace migrate {

bool versionStrToArray(const char* text, uint8_t out[3])
{
    if (!text || !out) {
        return false;
    }
    // At most 16 characters are copied, and the zeroed array keeps the copy terminated.
    char copy[kVersionTextMax + 1] = {};
    std::strncpy(copy, text, kVersionTextMax);
    char* save = nullptr;
    // strtok_r skips empty fields, so "3..6.0" reads as 3.6.0.
    char* token = strtok_r(copy, ".", &save);
    for (int i = 0; i < 3; ++i) {
        if (!token) {
            return false;
        }
        char* end = nullptr;
        const long value = std::strtol(token, &end, 10);
        // end == token rejects a component without digits; the range check rejects "-1" and "256".
        if (end == token || value < 0 || value > 255) {
            return false;
        }
        out[i] = static_cast<uint8_t>(value);
        token = strtok_r(nullptr, ".", &save);
    }
    return true;
}

int versionsCompare(const char* a, const char* b)
{
    uint8_t va[3];
    uint8_t vb[3];
    if (!versionStrToArray(a, va) || !versionStrToArray(b, vb)) {
        return -2;
    }
    for (int i = 0; i < 3; ++i) {
        if (va[i] != vb[i]) {
            // The sign is the reverse of strcmp: versionsCompare("3.1.0", "3.6.0") is 1.
            return va[i] < vb[i] ? 1 : -1;
        }
    }
    return 0;
}

bool versionCanonical(const char* text, char* out, size_t capacity)
{
    uint8_t v[3];
    if (!out || capacity == 0 || !versionStrToArray(text, v)) {
        return false;
    }
    const int n = std::snprintf(out, capacity, "%u.%u.%u", v[0], v[1], v[2]);
    // n < capacity means nothing was cut: "255.255.255" needs 12 bytes.
    return n > 0 && static_cast<size_t>(n) < capacity;
}

}  // namespace migrate

using migrate::versionCanonical;
using migrate::versionsCompare;

void migrationGetVersionFrom(char* out, size_t capacity, const char* from)
{
    if (!out || capacity == 0) {
        return;
    }
    // limit is the smaller of capacity - 1 and kVersionTextMax.
    const size_t limit = capacity - 1 < kVersionTextMax ? capacity - 1 : kVersionTextMax;
    char checkpoint[kVersionTextMax + 1] = {};
    if (bootEnvGet(kCheckpointVar, checkpoint, sizeof checkpoint) == BOOTENV_OK) {
        syslog(LOG_INFO, "Found migration checkpoint in u-boot: %s", checkpoint);
        // Consumed even when this run then finds nothing to do.
        if (bootEnvSet(kCheckpointVar, nullptr) != BOOTENV_OK) {
            syslog(LOG_ERR, "Can't clear migration checkpoint");
        } else {
            migrationFileChanged();
        }
        // The checkpoint replaces the FROM argument for this run.
        from = checkpoint;
    }
    // A null from gives an empty text, which versionsCompare then rejects as no version.
    std::snprintf(out, limit + 1, "%s", from ? from : "");
}

int migrationPostpone(const char* version)
{
    char canonical[16];
    // The canonical form is what is stored, so "3.3.0-rc" is recorded as "3.3.0".
    if (!versionCanonical(version, canonical, sizeof canonical)) {
        syslog(LOG_ERR, "Can't save migration checkpoint: %s", version ? version : "");
        return MIGRATION_POSTPONE_FAILED;
    }
    // Both or neither: a checkpoint without the flag would never be used,
    // the flag without the checkpoint would repeat the steps already done.
    const BootEnvVar vars[] = {{kCheckpointVar, canonical}, {kNeedToMigrateVar, "1"}};
    if (bootEnvSetMany(vars, 2) != BOOTENV_OK) {
        syslog(LOG_ERR, "Can't save migration checkpoint: %s", canonical);
        syslog(LOG_ERR, "Can't set need_to_migrate flag");
        return MIGRATION_POSTPONE_FAILED;
    }
    migrationFileChanged();
    return MIGRATION_POSTPONED;
}

int do_migration(const char* from, const char* to)
{
    if (!from || !to) {
        return MIGRATION_BAD_VERSION;
    }
    char fromVersion[kVersionTextMax + 1];
    migrationGetVersionFrom(fromVersion, sizeof fromVersion, from);
    const int direction = versionsCompare(fromVersion, to);
    if (direction == -2) {
        return MIGRATION_BAD_VERSION;
    }
    // Equal versions run no step; a checkpoint read above is already cleared.
    if (direction == 0) {
        return MIGRATION_DONE;
    }
    if (direction == 1) {
        for (const Step& step : kSteps) {
            // Example 3.1.0 to 3.6.0: step 3.1.0 is skipped (FROM is not below it), and 3.1.1,
            // 3.3.0 and 3.6.0 run in that order.
            if (versionsCompare(fromVersion, step.version) != 1 || versionsCompare(step.version, to) < 0) {
                continue;
            }
            syslog(LOG_INFO, "migrating to %s SW...", step.version);
            const int rc = step.forward();
            if (rc == MIGRATION_POSTPONED && step.forward == forward_migrate_to_1_16_0) {
                // The steps before 3.6.0 are done: the next run starts after them.
                const char* checkpoint = versionsCompare(fromVersion, "3.3.0") == 1 ? "3.3.0" : fromVersion;
                // Example FROM 3.1.0: the checkpoint is 3.3.0, so the next run, from 3.3.0, runs
                // only step 3.6.0; FROM 3.4.0 is stored as it is.
                return migrationPostpone(checkpoint);
            }
        }
        return MIGRATION_DONE;
    }
    // Backward steps run in the table's ascending order. Example 3.6.0 to 3.1.0: 3.1.0 is skipped
    // (TO is not below it), 3.1.1 runs, 3.3.0 has no backward step, then 3.6.0 runs.
    for (const Step& step : kSteps) {
        if (!step.backward || versionsCompare(step.version, fromVersion) < 0 ||
            versionsCompare(to, step.version) != 1) {
            continue;
        }
        syslog(LOG_INFO, "backward migrating from %s SW...", step.version);
        step.backward();
    }
    return MIGRATION_DONE;
}
