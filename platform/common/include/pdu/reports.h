// Live-data reports in SysV shared memory.
//
// Each report has one writer, which creates its segment (key ftok("/tmp", id))
// and rewrites it whole under the report lock every pass. Readers copy the
// report out whole and never hold the lock longer than a copy.
//
// The report lock is a record lock (fcntl) on PDU_LOCK_DIR "/report-<id>.lock"
// (mode 0600 in the private lock folder, so no other account can hold it), so
// a writer that dies while holding it never blocks the readers, plus a
// process-local reader-writer mutex so threads of one process exclude each
// other too. A writer waiting for the lock goes before readers that ask after
// it, so readers whose copies overlap never keep the writer out. A writer
// waits for the lock at most a second: past that it leaves the update out
// (logged once) and goes on with its work and its heartbeat.
//
// A segment at a report's key that another account made is not used: the
// writer removes it and makes its own, readers see no report until it has.
//
// The lock file also holds the report's generation, which the writer makes
// odd while it holds the lock. A reader copies without a lock or a system
// call and keeps the copy when the generation stood still and even; only
// while a writer is inside does it wait for the lock, and that for a short
// while: past it, it serves its process's last good copy (logged once).
#pragma once

#include <cstddef>
#include <cstdint>

enum ReportType_t : uint32_t {
    REPORT_TYPE_RELAYS = 0,
    REPORT_TYPE_INPUTS = 1,
    REPORT_TYPE_EXTDEV = 2,
    REPORT_TYPE_USB = 3,
    REPORT_TYPE_GUARD = 4,
    REPORT_TYPE_COUNT = 5,
};

// The file the segments' keys are made from: ftok(PDU_REPORT_KEY_PATH, id).
#define PDU_REPORT_KEY_PATH "/tmp"
// Segment ids given to ftok("/tmp", id).
constexpr int kReportShmIds[REPORT_TYPE_COUNT] = {198, 199, 197, 195, 196};

// Size of each report's segment, as each writer creates it (relays, inputs,
// external devices, USB, guard). Writers that call shmget themselves use the
// same sizes, so a segment made by either is never too small for the other.
constexpr size_t kReportShmSizes[REPORT_TYPE_COUNT] = {16384, 1024, 42000, 4096, 1024};

// Process-local handle of one attached report segment.
struct ReportShmem {
    int shmId = -1;
    void* addr = nullptr;
    size_t size = 0;
    ReportType_t type = REPORT_TYPE_RELAYS;
};

const char* reportTypeToString(ReportType_t type);
int reportKey(ReportType_t type);  // ftok("/tmp", id), -1 on failure

// Writer side: creates (or opens) the kind's segment with its size and mode
// 0644 and attaches it, making it anew when it is another account's. 0 on
// success.
int reportShmemCreate(ReportType_t type, ReportShmem* handle);
// Reader side: attaches an existing segment of the kind. 0 on success,
// -1 while the writer has not created it.
int reportShmemInit(ReportType_t type, ReportShmem* handle);
void reportShmemDeinit(ReportShmem* handle);

// Lock API of a kind: init opens the lock file, deinit closes it.
int reportLockApiInit(ReportType_t type);
void reportLockApiDeinit(ReportType_t type);
// exclusive != 0: the writer's lock; 0: a reader's shared lock. 0 on success.
int reportLock(ReportType_t type, int exclusive);
void reportUnlock(ReportType_t type);

// Copies size bytes out of an attached segment. 0 when the whole report was
// copied, or the last good copy stood in for it while a writer held the lock
// past the reader's deadline. Given a handle it may change, a reader
// whose reportShmemInit found no segment yet attaches here once the writer
// has created it.
int reportCopyOut(const ReportShmem* handle, void* copy, size_t size);
int reportCopyOut(ReportShmem* handle, void* copy, size_t size);
// The kind's generation: it changes with every rewrite and is odd while a
// writer is inside. A reader may keep what it made of a copy for as long as
// the generation stands (even). 0 when read.
int reportGeneration(ReportType_t type, uint32_t* generation);
// Writes size bytes into an attached segment under the exclusive lock.
int reportCopyIn(ReportShmem* handle, const void* report, size_t size);
// reportLock is not recursive: a thread that holds a kind's lock writes the
// segment directly instead of calling reportCopyIn/reportCopyOut.

// Per-kind lock pairs for the writers.
inline int reportRelaysLock(int exclusive) { return reportLock(REPORT_TYPE_RELAYS, exclusive); }
inline void reportRelaysUnlock() { reportUnlock(REPORT_TYPE_RELAYS); }
inline int reportInputsLock(int exclusive) { return reportLock(REPORT_TYPE_INPUTS, exclusive); }
inline void reportInputsUnlock() { reportUnlock(REPORT_TYPE_INPUTS); }
inline int reportExtdevLock(int exclusive) { return reportLock(REPORT_TYPE_EXTDEV, exclusive); }
inline void reportExtdevUnlock() { reportUnlock(REPORT_TYPE_EXTDEV); }
inline int reportUsbLock(int exclusive) { return reportLock(REPORT_TYPE_USB, exclusive); }
inline void reportUsbUnlock() { reportUnlock(REPORT_TYPE_USB); }
inline int reportGuardLock(int exclusive) { return reportLock(REPORT_TYPE_GUARD, exclusive); }
inline void reportGuardUnlock() { reportUnlock(REPORT_TYPE_GUARD); }

// The per-kind parse (reportRelaysParse, reportInputsParse, ...) is declared
// beside each report's record and is reportCopyOut of that record's size.
