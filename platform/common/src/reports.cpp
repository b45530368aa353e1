#include "pdu/reports.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "pdu/files.h"
#include "pdu/ipc.h"
#include "pdu/ratelog.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long a reader waits for a writer inside the report before it serves
// its last good copy: far below every heartbeat and every client's limit,
// far above a writer's rewrite.
constexpr auto kReaderDeadline = std::chrono::milliseconds(100);
// How long a writer waits for the lock before it lets this update go: only
// another process can keep it out that long, and the writer's heartbeat and
// its next update must not wait on that process.
constexpr auto kWriterDeadline = std::chrono::seconds(1);
// Lock-free copies tried before a reader turns to the lock.
constexpr int kOptimisticCopies = 3;
// Pauses between a reader's tries for the lock before its deadline.
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLongestPause = std::chrono::milliseconds(16);

// The lock file's first bytes hold the report's generation (mapped shared):
// a writer makes it odd once it holds the lock and even again before it lets
// go. A reader copies the segment with no lock and keeps the copy when it saw
// the same even generation before and after; it takes the lock only while a
// writer is inside or one died there. The record locks stay as they were.
constexpr off_t kGenerationBytes = 64;
// Generation key of the last good copy: none yet, or taken without a mapping.
constexpr uint64_t kNoCopy = ~uint64_t{0};
constexpr uint64_t kUnknownGeneration = kNoCopy - 1;

// Per kind: the lock file and the process-local side of the report lock.
// Record locks belong to the process, so the first of several reading
// threads takes the shared record lock and the last one releases it. A
// reader that finds others holding it joins them without the mutex; the
// steps to and from no reader (where the record lock changes) are taken
// under it.
struct KindLock {
    std::timed_mutex mutex;  // guards fd, users, generation, and readers' steps to and from 0
    int fd = -1;
    bool writable = false;        // fd open for writing
    int users = 0;                // reportLockApiInit calls not yet undone
    std::atomic<int> readers{0};  // threads of this process holding the shared lock
    // A waiting writer thread goes before threads that come to read later.
    pthread_rwlock_t rw = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;
    // Mapped once and kept for the life of the process (readers may be
    // looking at it while the file is closed).
    std::atomic<uint32_t*> generation{nullptr};
    bool generationWritable = false;

    // The last good copy, served when a writer outlasts a reader's deadline.
    std::mutex lastMutex;
    std::unique_ptr<unsigned char[]> last;  // under lastMutex
    size_t lastSize = 0;                    // under lastMutex
    std::atomic<uint64_t> lastGeneration{kNoCopy};
    // The odd generation whose writer outlasted a reader's deadline: later
    // readers serve the last copy at once while it stands.
    std::atomic<uint64_t> stuckGeneration{kNoCopy};
    // A writer missed its deadline: logged once until it gets the lock again.
    std::atomic<bool> writerLate{false};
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
    std::snprintf(path, sizeof path, PDU_LOCK_DIR "/report-%d.lock", kReportShmIds[type]);
    return path;
}

// Maps the generation once the lock file is long enough for it; a process
// that may write the file makes it so. Caller holds k.mutex.
void mapGeneration(KindLock& k)
{
    if (k.generation.load(std::memory_order_relaxed) || k.fd < 0) {
        return;
    }
    struct stat st {};
    if (fstat(k.fd, &st) != 0) {
        return;
    }
    if (st.st_size < kGenerationBytes && (!k.writable || ftruncate(k.fd, kGenerationBytes) != 0)) {
        return;  // a reader that may not write waits for a writer to lengthen it
    }
    const int prot = k.writable ? PROT_READ | PROT_WRITE : PROT_READ;
    void* p = mmap(nullptr, kGenerationBytes, prot, MAP_SHARED, k.fd, 0);
    if (p == MAP_FAILED) {
        return;
    }
    k.generationWritable = k.writable;
    k.generation.store(static_cast<uint32_t*>(p), std::memory_order_release);
}

// Caller holds k.mutex.
bool openLockFile(ReportType_t type, KindLock& k)
{
    if (k.fd < 0) {
        // In the private lock folder: a lock no other account can open, so
        // none can hold it against the writer.
        if (!pduPrivateDirReady(PDU_LOCK_DIR)) {
            return false;
        }
        const std::string path = lockPath(type);
        k.fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        k.writable = k.fd >= 0;
        if (k.fd < 0) {
            k.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);  // enough for a reader
        }
    }
    mapGeneration(k);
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

// wait: F_SETLKW, else F_SETLK. 0 when taken; -1 with errno EAGAIN or EACCES
// when a try found it held.
int recordLock(int fd, short type, off_t byte, bool wait = true)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    while (fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) != 0) {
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

// Record locks have no timed wait: a taker with a deadline tries, pausing
// longer between tries, until it. True when another try is worth it; false
// (errno kept) on a real failure or at the deadline.
bool pauseBeforeRetry(const Clock::time_point& deadline, Clock::duration* pause)
{
    if (errno != EAGAIN && errno != EACCES) {
        return false;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
        errno = ETIMEDOUT;
        return false;
    }
    const auto nap = std::min(*pause, deadline - now);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count();
    const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    nanosleep(&ts, nullptr);
    *pause = std::min<Clock::duration>(*pause * 2, kLongestPause);
    return true;
}

// The writer holds the gate while it waits for the data lock, both until the
// deadline.
int writerLock(int fd, const Clock::time_point& deadline)
{
    auto pause = Clock::duration(kFirstPause);
    while (recordLock(fd, F_WRLCK, kGateByte, false) != 0) {
        if (!pauseBeforeRetry(deadline, &pause)) {
            return -1;
        }
    }
    while (recordLock(fd, F_WRLCK, kDataByte, false) != 0) {
        if (!pauseBeforeRetry(deadline, &pause)) {
            const int error = errno;
            recordLock(fd, F_UNLCK, kGateByte);
            errno = error;
            return -1;
        }
    }
    recordLock(fd, F_UNLCK, kGateByte);
    return 0;
}

// A reader with a deadline (null: none) tries the gate and the data lock in
// turn.
int readerLock(int fd, const Clock::time_point* deadline)
{
    if (!deadline) {
        if (recordLock(fd, F_RDLCK, kGateByte) != 0) {
            return -1;
        }
        recordLock(fd, F_UNLCK, kGateByte);
        return recordLock(fd, F_RDLCK, kDataByte);
    }
    auto pause = Clock::duration(kFirstPause);
    for (;;) {
        if (recordLock(fd, F_RDLCK, kGateByte, false) == 0) {
            recordLock(fd, F_UNLCK, kGateByte);
            if (recordLock(fd, F_RDLCK, kDataByte, false) == 0) {
                return 0;
            }
        }
        if (!pauseBeforeRetry(*deadline, &pause)) {
            return -1;
        }
    }
}

// The shared side of a kind's lock for this thread, waiting at most until
// the deadline (null: for as long as it takes). 0 when held.
int lockShared(ReportType_t type, KindLock& k, const Clock::time_point* deadline)
{
    if (deadline) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
        const timespec abs{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        // steady_clock is CLOCK_MONOTONIC on Linux.
        if (pthread_rwlock_clockrdlock(&k.rw, CLOCK_MONOTONIC, &abs) != 0) {
            return -1;
        }
    } else {
        pthread_rwlock_rdlock(&k.rw);
    }
    if (joinReaders(k)) {
        tHeld[type] = 1;
        return 0;
    }
    std::unique_lock<std::timed_mutex> g(k.mutex, std::defer_lock);
    if (deadline ? !g.try_lock_until(*deadline) : (g.lock(), false)) {
        pthread_rwlock_unlock(&k.rw);
        return -1;
    }
    if (k.readers.load() == 0) {
        if (!openLockFile(type, k) || readerLock(k.fd, deadline) != 0) {
            pthread_rwlock_unlock(&k.rw);
            return -1;
        }
    }
    ++k.readers;
    tHeld[type] = 1;
    return 0;
}

uint32_t* generationOf(ReportType_t type, KindLock& k)
{
    uint32_t* gen = k.generation.load(std::memory_order_acquire);
    if (!gen) {
        std::lock_guard<std::timed_mutex> g(k.mutex);
        openLockFile(type, k);
        gen = k.generation.load(std::memory_order_acquire);
    }
    return gen;
}

// Fences that order the generation against the report's bytes.
// ThreadSanitizer does not model fences (and warns of them); its builds run
// on x86, whose loads keep their order and whose stores keep theirs, so a
// barrier to the compiler is enough there.
#if defined(__SANITIZE_THREAD__)
void fence(std::memory_order) { std::atomic_signal_fence(std::memory_order_seq_cst); }
#else
void fence(std::memory_order order) { std::atomic_thread_fence(order); }
#endif

uint32_t loadGeneration(uint32_t* gen, std::memory_order order) { return std::atomic_ref<uint32_t>(*gen).load(order); }

// A copy that a writer may be changing under it: the generation tells
// afterwards whether it did. Under ThreadSanitizer a plain word loop, so that
// the race the generation catches is not reported.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("thread"))) void racyCopy(void* to, const void* from, size_t size)
{
    auto* d = static_cast<volatile unsigned char*>(to);
    const auto* s = static_cast<const volatile unsigned char*>(from);
    for (size_t i = 0; i < size; ++i) {
        d[i] = s[i];
    }
}
#else
void racyCopy(void* to, const void* from, size_t size) { std::memcpy(to, from, size); }
#endif

// Keeps the copy of a generation as the kind's last good copy, once per
// generation; a thread that finds another storing leaves it to that one.
void keepLast(KindLock& k, uint64_t generation, const void* copy, size_t size)
{
    if (generation != kUnknownGeneration && k.lastGeneration.load(std::memory_order_acquire) == generation) {
        return;
    }
    std::unique_lock<std::mutex> g(k.lastMutex, std::try_to_lock);
    if (!g.owns_lock()) {
        return;
    }
    if (k.lastSize < size) {
        k.last = std::make_unique_for_overwrite<unsigned char[]>(size);
    }
    k.lastSize = size;
    std::memcpy(k.last.get(), copy, size);
    k.lastGeneration.store(generation, std::memory_order_release);
}

bool serveLast(KindLock& k, void* copy, size_t size)
{
    std::lock_guard<std::mutex> g(k.lastMutex);
    if (!k.last || k.lastSize < size) {
        return false;
    }
    std::memcpy(copy, k.last.get(), size);
    return true;
}

// A segment this account made and only it may write. Another account may
// make one at the well-known key first, to feed readers what it likes or to
// refuse the writer's size.
bool ourSegment(int shmId)
{
    shmid_ds ds{};
    if (shmctl(shmId, IPC_STAT, &ds) != 0) {
        return false;
    }
    const uid_t me = geteuid();
    return ds.shm_perm.uid == me && ds.shm_perm.cuid == me && (ds.shm_perm.mode & 022) == 0;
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
    return static_cast<int>(ftok(PDU_REPORT_KEY_PATH, kReportShmIds[type]));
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
    // The system's count of segments, which other accounts share.
    const std::string what = std::string("the ") + reportTypeToString(type) + " report's segment";
    while (id < 0 && pdu::roomWait(what.c_str(), errno)) {
        id = shmget(key, kReportShmSizes[type], IPC_CREAT | 0644);
    }
    if ((id < 0 && errno == EINVAL) || (id >= 0 && !ourSegment(id))) {
        // A segment of an older, smaller layout, or one another account made
        // at the key: replace it. Readers still attached keep the old one
        // until they attach again.
        if (id >= 0) {
            pdu::sharedNameLog().warn(what, LOG_WARNING,
                                      "The " + std::string(reportTypeToString(type)) +
                                          " report's segment was not ours, made again");
        }
        int old = id >= 0 ? id : shmget(key, 0, 0);
        if (old >= 0) {
            shmctl(old, IPC_RMID, nullptr);
        }
        id = shmget(key, kReportShmSizes[type], IPC_CREAT | IPC_EXCL | 0644);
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
    const uid_t me = geteuid();
    shmid_ds ds{};
    auto writers = [me](uid_t id) { return id == 0 || id == me; };
    if (shmctl(id, IPC_STAT, &ds) != 0 || !writers(ds.shm_perm.uid) || !writers(ds.shm_perm.cuid) ||
        (ds.shm_perm.mode & 022) != 0) {
        // Not a writer's: read as no report until the writer replaces it.
        errno = EACCES;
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
    std::lock_guard<std::timed_mutex> g(k.mutex);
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
    std::lock_guard<std::timed_mutex> g(k.mutex);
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
        std::unique_lock<std::timed_mutex> g(k.mutex);
        // A kind used without its init still locks: open on first use.
        if (!openLockFile(type, k)) {
            g.unlock();
            pthread_rwlock_unlock(&k.rw);
            return -1;
        }
        const int fd = k.fd;
        uint32_t* gen = k.generationWritable ? k.generation.load(std::memory_order_relaxed) : nullptr;
        g.unlock();
        if (writerLock(fd, Clock::now() + kWriterDeadline) != 0) {
            const int error = errno;
            if (error == ETIMEDOUT && !k.writerLate.exchange(true)) {
                syslog(LOG_WARNING, "Can't lock the %s report in time, this update is left out",
                       reportTypeToString(type));
            }
            pthread_rwlock_unlock(&k.rw);
            errno = error;
            return -1;
        }
        if (k.writerLate.exchange(false)) {
            syslog(LOG_INFO, "The %s report is updated again", reportTypeToString(type));
        }
        if (gen) {
            // Odd while inside, and never the odd value a writer that died
            // inside left behind.
            std::atomic_ref<uint32_t> g2(*gen);
            g2.store((g2.load(std::memory_order_relaxed) + 1) | 1, std::memory_order_relaxed);
            fence(std::memory_order_release);
        }
        tHeld[type] = 2;
        return 0;
    }
    return lockShared(type, k, nullptr);
}

void reportUnlock(ReportType_t type)
{
    if (!validType(type) || tHeld[type] == 0) {
        return;
    }
    KindLock& k = gLocks[type];
    if (tHeld[type] == 2) {
        if (uint32_t* gen = k.generationWritable ? k.generation.load(std::memory_order_relaxed) : nullptr) {
            std::atomic_ref<uint32_t> g2(*gen);
            g2.store(g2.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        }
    }
    if (tHeld[type] == 2 || !leaveReaders(k)) {
        std::lock_guard<std::timed_mutex> g(k.mutex);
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
    const ReportType_t type = handle->type;
    if (tHeld[type] != 0) {
        return -1;  // not recursive; the holder reads the segment itself
    }
    KindLock& k = gLocks[type];
    uint32_t* gen = generationOf(type, k);
    if (gen) {
        for (int i = 0; i < kOptimisticCopies; ++i) {
            const uint32_t before = loadGeneration(gen, std::memory_order_acquire);
            if (before & 1) {
                break;
            }
            racyCopy(copy, handle->addr, size);
            fence(std::memory_order_acquire);
            if (loadGeneration(gen, std::memory_order_relaxed) == before) {
                keepLast(k, before, copy, size);
                return 0;
            }
        }
        // A writer is inside, or one died there. The last copy stands for a
        // writer that outlasted a reader's deadline, and for one that died
        // (then it was taken under the lock at this generation).
        const uint32_t now = loadGeneration(gen, std::memory_order_acquire);
        if ((now & 1) && (k.stuckGeneration.load() == now || k.lastGeneration.load() == now)) {
            return serveLast(k, copy, size) ? 0 : -1;
        }
    }
    const Clock::time_point deadline = Clock::now() + kReaderDeadline;
    if (lockShared(type, k, &deadline) == 0) {
        const uint64_t at = gen ? loadGeneration(gen, std::memory_order_acquire) : kUnknownGeneration;
        std::memcpy(copy, handle->addr, size);
        reportUnlock(type);
        keepLast(k, at, copy, size);
        return 0;
    }
    if (gen) {
        const uint32_t now = loadGeneration(gen, std::memory_order_acquire);
        if ((now & 1) && k.stuckGeneration.exchange(now) != now) {
            syslog(LOG_WARNING, "Can't lock the %s report in time, serving its last copy", reportTypeToString(type));
        }
    }
    return serveLast(k, copy, size) ? 0 : -1;
}

int reportGeneration(ReportType_t type, uint32_t* generation)
{
    if (!validType(type) || !generation) {
        return -1;
    }
    uint32_t* gen = generationOf(type, gLocks[type]);
    if (!gen) {
        return -1;
    }
    *generation = loadGeneration(gen, std::memory_order_acquire);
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
