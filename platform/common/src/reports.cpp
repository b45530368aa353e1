#include "pdu/reports.h"

#include <fcntl.h>
#include <pthread.h>
#include <time.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Per kind: the lock file and the process-local side of the report lock.
// Record locks belong to the process, so the first of several reading
// threads takes the shared record lock and the last one releases it. A
// reader that finds others holding it joins them without the mutex; the
// steps to and from no reader (where the record lock changes) are taken
// under it.
struct KindLock {
    std::mutex mutex;  // guards fd, users, and readers' steps to and from 0
    int fd = -1;
    int users = 0;                // reportLockApiInit calls not yet undone
    std::atomic<int> readers{0};  // threads of this process holding the shared lock
    // A waiting writer thread goes before threads that come to read later.
    pthread_rwlock_t rw = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
};

// One more reader while there is one already; false when there is none.
bool joinReaders(KindLock& k)
{
    int n = k.readers.load();
    while (n > 0) {
        if (k.readers.compare_exchange_weak(n, n + 1)) {
            return true;
        }
    }
    return false;
}

// One reader less while others stay; false when this one is the last.
bool leaveReaders(KindLock& k)
{
    int n = k.readers.load();
    while (n > 1) {
        if (k.readers.compare_exchange_weak(n, n - 1)) {
            return true;
        }
    }
    return false;
}

KindLock gLocks[REPORT_TYPE_COUNT];

// What this thread holds of each kind: 0 nothing, 1 shared, 2 exclusive.
thread_local int tHeld[REPORT_TYPE_COUNT];

bool validType(ReportType_t type) { return static_cast<uint32_t>(type) < REPORT_TYPE_COUNT; }

std::string lockPath(ReportType_t type)
{
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/.report-%d.lock", kReportShmIds[type]);
    return path;
}

// Caller holds k.mutex.
bool openLockFile(ReportType_t type, KindLock& k)
{
    if (k.fd >= 0) {
        return true;
    }
    const std::string path = lockPath(type);
    k.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (k.fd < 0) {
        k.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // enough for a reader
    }
    return k.fd >= 0;
}

// The lock file holds two one-byte record locks: the data lock, shared by
// readers and exclusive for the writer, and the gate in front of it. Record
// locks grant a shared lock while a writer waits, so readers that overlap
// each other could keep the writer out for good; a writer therefore holds the
// gate while it waits for the data lock, and a reader passes the gate before
// it asks for the data lock.
constexpr off_t kDataByte = 0;
constexpr off_t kGateByte = 1;

int recordLock(int fd, short type, off_t byte)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    while (fcntl(fd, F_SETLKW, &fl) != 0) {
        if (errno == EDEADLK) {
            // The kernel's deadlock check sees processes, not threads, and
            // can report one that is not there; the gate order rules real
            // ones out, so wait a moment and ask again.
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
            continue;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
    return 0;
}

int writerLock(int fd)
{
    if (recordLock(fd, F_WRLCK, kGateByte) != 0) {
        return -1;
    }
    const int rc = recordLock(fd, F_WRLCK, kDataByte);
    recordLock(fd, F_UNLCK, kGateByte);
    return rc;
}

int readerLock(int fd)
{
    if (recordLock(fd, F_RDLCK, kGateByte) != 0) {
        return -1;
    }
    recordLock(fd, F_UNLCK, kGateByte);
    return recordLock(fd, F_RDLCK, kDataByte);
}

int attach(ReportType_t type, ReportShmem* handle, int shmId)
{
    void* addr = shmat(shmId, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        addr = shmat(shmId, nullptr, SHM_RDONLY);
        if (addr == reinterpret_cast<void*>(-1)) {
            return -1;
        }
    }
    shmid_ds ds{};
    shmctl(shmId, IPC_STAT, &ds);
    handle->shmId = shmId;
    handle->addr = addr;
    handle->size = ds.shm_segsz;
    handle->type = type;
    return 0;
}

}  // namespace

const char* reportTypeToString(ReportType_t type)
{
    switch (type) {
    case REPORT_TYPE_RELAYS: return "relays";
    case REPORT_TYPE_INPUTS: return "inputs";
    case REPORT_TYPE_EXTDEV: return "extdev";
    case REPORT_TYPE_USB: return "usb";
    case REPORT_TYPE_GUARD: return "guard";
    default: return "unknown";
    }
}

int reportKey(ReportType_t type)
{
    if (!validType(type)) {
        return -1;
    }
    return static_cast<int>(ftok("/tmp", kReportShmIds[type]));
}

int reportShmemCreate(ReportType_t type, ReportShmem* handle)
{
    if (!validType(type) || !handle) {
        return -1;
    }
    const key_t key = reportKey(type);
    if (key == -1) {
        return -1;
    }
    int id = shmget(key, kReportShmSizes[type], IPC_CREAT | 0644);
    if (id < 0 && errno == EINVAL) {
        // A segment of an older, smaller layout: replace it. Readers still
        // attached keep the old one until they attach again.
        int old = shmget(key, 0, 0);
        if (old >= 0) {
            shmctl(old, IPC_RMID, nullptr);
        }
        id = shmget(key, kReportShmSizes[type], IPC_CREAT | 0644);
    }
    if (id < 0) {
        return -1;
    }
    return attach(type, handle, id);
}

int reportShmemInit(ReportType_t type, ReportShmem* handle)
{
    if (!validType(type) || !handle) {
        return -1;
    }
    handle->type = type;
    const key_t key = reportKey(type);
    if (key == -1) {
        return -1;
    }
    int id = shmget(key, 0, 0);
    if (id < 0) {
        return -1;
    }
    return attach(type, handle, id);
}

void reportShmemDeinit(ReportShmem* handle)
{
    if (!handle) {
        return;
    }
    if (handle->addr) {
        shmdt(handle->addr);
    }
    handle->addr = nullptr;
    handle->shmId = -1;
    handle->size = 0;
}

int reportLockApiInit(ReportType_t type)
{
    if (!validType(type)) {
        return -1;
    }
    KindLock& k = gLocks[type];
    std::lock_guard<std::mutex> g(k.mutex);
    if (!openLockFile(type, k)) {
        return -1;
    }
    ++k.users;
    return 0;
}

void reportLockApiDeinit(ReportType_t type)
{
    if (!validType(type)) {
        return;
    }
    KindLock& k = gLocks[type];
    std::lock_guard<std::mutex> g(k.mutex);
    if (k.users > 0 && --k.users == 0 && k.readers == 0 && k.fd >= 0) {
        // Closing drops every record lock of this process on the file, so a
        // thread still inside a locked section keeps the file open.
        if (pthread_rwlock_trywrlock(&k.rw) == 0) {
            close(k.fd);
            k.fd = -1;
            pthread_rwlock_unlock(&k.rw);
        }
    }
}

int reportLock(ReportType_t type, int exclusive)
{
    if (!validType(type) || tHeld[type] != 0) {
        return -1;
    }
    KindLock& k = gLocks[type];
    if (exclusive) {
        pthread_rwlock_wrlock(&k.rw);
        std::unique_lock<std::mutex> g(k.mutex);
        // A kind used without its init still locks: open on first use.
        if (!openLockFile(type, k)) {
            g.unlock();
            pthread_rwlock_unlock(&k.rw);
            return -1;
        }
        const int fd = k.fd;
        g.unlock();
        if (writerLock(fd) != 0) {
            pthread_rwlock_unlock(&k.rw);
            return -1;
        }
        tHeld[type] = 2;
        return 0;
    }
    pthread_rwlock_rdlock(&k.rw);
    if (joinReaders(k)) {
        tHeld[type] = 1;
        return 0;
    }
    std::lock_guard<std::mutex> g(k.mutex);
    if (k.readers.load() == 0) {
        if (!openLockFile(type, k) || readerLock(k.fd) != 0) {
            pthread_rwlock_unlock(&k.rw);
            return -1;
        }
    }
    ++k.readers;
    tHeld[type] = 1;
    return 0;
}

void reportUnlock(ReportType_t type)
{
    if (!validType(type) || tHeld[type] == 0) {
        return;
    }
    KindLock& k = gLocks[type];
    if (tHeld[type] == 2 || !leaveReaders(k)) {
        std::lock_guard<std::mutex> g(k.mutex);
        if (tHeld[type] == 2 || --k.readers == 0) {
            recordLock(k.fd, F_UNLCK, kDataByte);
        }
    }
    tHeld[type] = 0;
    pthread_rwlock_unlock(&k.rw);
}

int reportCopyOut(const ReportShmem* handle, void* copy, size_t size)
{
    if (!handle || !handle->addr || !copy || size > handle->size || !validType(handle->type)) {
        return -1;
    }
    if (reportLock(handle->type, 0) != 0) {
        return -1;
    }
    std::memcpy(copy, handle->addr, size);
    reportUnlock(handle->type);
    return 0;
}

int reportCopyOut(ReportShmem* handle, void* copy, size_t size)
{
    // A reader that started before the writer attaches as soon as the
    // segment exists.
    if (handle && !handle->addr && reportShmemInit(handle->type, handle) != 0) {
        return -1;
    }
    return reportCopyOut(static_cast<const ReportShmem*>(handle), copy, size);
}

int reportCopyIn(ReportShmem* handle, const void* report, size_t size)
{
    if (!handle || !handle->addr || !report || size > handle->size || !validType(handle->type)) {
        return -1;
    }
    if (reportLock(handle->type, 1) != 0) {
        return -1;
    }
    std::memcpy(handle->addr, report, size);
    reportUnlock(handle->type);
    return 0;
}
