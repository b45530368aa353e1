// settings-migrate: the driver that picks and runs the conversion steps of
// the settings files between two software versions.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of do_migration (and the program's exit status; 4 becomes 0).
enum MigrationResult : int {
    MIGRATION_DONE = 0,
    MIGRATION_BAD_ARGUMENTS = 1,    // not exactly two arguments
    MIGRATION_BAD_VERSION = 2,      // a version missing or not valid
    MIGRATION_POSTPONE_FAILED = 3,  // the checkpoint could not be recorded
    MIGRATION_POSTPONED = 4,        // recorded: the rest runs after the next boot
};

constexpr size_t kVersionTextMax = 16;  // characters of a version text that count

// The tool's own strict version texts, in a namespace of their own: libcommon
// has a lenient versionsCompare for other callers.
namespace migrate {

// Strict form of this tool: three "."-separated decimal components of 0..255
// in the first 16 characters; anything after a component's digits and any
// fourth component are ignored ("3.6.0-rc" and "3.6.0.7" are 3.6.0, "3.6"
// and "3.256.0" are not versions).
bool versionStrToArray(const char* text, uint8_t out[3]);
// 1 when a < b, -1 when a > b, 0 when equal, -2 when either is not a version.
int versionsCompare(const char* a, const char* b);
// The canonical text "%u.%u.%u" of a version (out: at least 12 bytes); false
// when text is not a version.
bool versionCanonical(const char* text, char* out, size_t capacity);

}  // namespace migrate

// The from-version of this run: the stored checkpoint (consumed) or from.
void migrationGetVersionFrom(char* out, size_t capacity, const char* from);
// Records the checkpoint (canonical form) and the need_to_migrate flag in
// one write of the boot environment: MIGRATION_POSTPONED or
// MIGRATION_POSTPONE_FAILED.
int migrationPostpone(const char* version);
int do_migration(const char* from, const char* to);
